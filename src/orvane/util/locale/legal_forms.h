// Legal-form terms of company names, by the locales for which the fake-data library makes
// companies: the forms a company's registration gives it (limited companies, partnerships,
// cooperatives, sole traders), written as they are usually abbreviated.  Words that only sound
// like a form ("Group", "and Sons", "et Fils") are not legal forms and are absent.  Forms that
// stand before the name (ООО «…», PT, 株式会社 …) are listed only where they also follow it.
// Texts are UTF-8; case and dots do not count when a term is matched.
#pragma once

namespace orvane::util::locale {

struct LegalFormRow {
  const char* locale;
  const char* term;
};

// Languages whose script writes no blank between words: their terms match without a word
// boundary before them.
inline constexpr const char* kUnspacedLanguages[] = {"zh", "ja", "ko"};

inline constexpr LegalFormRow kLegalForms[] = {
    {"bg_BG", "АД"}, {"bg_BG", "AD"}, {"bg_BG", "АДСИЦ"}, {"bg_BG", "ADSITz"}, {"bg_BG", "ЕАД"},
    {"bg_BG", "EAD"}, {"bg_BG", "ЕООД"}, {"bg_BG", "EOOD"}, {"bg_BG", "ЕТ"}, {"bg_BG", "ET"},
    {"bg_BG", "ООД"}, {"bg_BG", "OOD"}, {"bg_BG", "КД"}, {"bg_BG", "KD"}, {"bg_BG", "КДА"},
    {"bg_BG", "KDA"}, {"bg_BG", "СД"}, {"bg_BG", "SD"},

    {"cs_CZ", "s.r.o."}, {"cs_CZ", "spol. s r.o."}, {"cs_CZ", "a.s."}, {"cs_CZ", "o.s."},
    {"cs_CZ", "v.o.s."}, {"cs_CZ", "k.s."}, {"cs_CZ", "z.s."},

    {"de_DE", "AG"}, {"de_DE", "AG & Co. KG"}, {"de_DE", "AG & Co. KGaA"}, {"de_DE", "AG & Co. OHG"},
    {"de_DE", "GbR"}, {"de_DE", "GmbH"}, {"de_DE", "gGmbH"}, {"de_DE", "GmbH & Co. KG"},
    {"de_DE", "GmbH & Co. KGaA"}, {"de_DE", "GmbH & Co. OHG"}, {"de_DE", "KG"}, {"de_DE", "KGaA"},
    {"de_DE", "OHG"}, {"de_DE", "OHG mbH"}, {"de_DE", "Stiftung & Co. KG"},
    {"de_DE", "Stiftung & Co. KGaA"}, {"de_DE", "UG (haftungsbeschränkt)"}, {"de_DE", "UG"},
    {"de_DE", "e.G."}, {"de_DE", "eG"}, {"de_DE", "e.V."}, {"de_DE", "e.K."}, {"de_DE", "PartG"},
    {"de_DE", "SE"},

    {"en_US", "Inc"}, {"en_US", "Incorporated"}, {"en_US", "LLC"}, {"en_US", "LLP"},
    {"en_US", "LP"}, {"en_US", "PLC"}, {"en_US", "Ltd"}, {"en_US", "Limited"}, {"en_US", "Corp"},
    {"en_US", "Corporation"}, {"en_US", "PC"}, {"en_US", "PLLC"},

    {"es_MX", "A.C."}, {"es_MX", "S.A."}, {"es_MX", "S.A. de C.V."}, {"es_MX", "S.A.B. de C.V."},
    {"es_MX", "S.C."}, {"es_MX", "S. R.L. de C.V."}, {"es_MX", "S. de R.L."},
    {"es_MX", "S. de R.L. de C.V."}, {"es_MX", "S.R.L."}, {"es_MX", "S.A.P.I. de C.V."},

    {"fa_IR", "سهامی خاص"}, {"fa_IR", "سهامی عام"}, {"fa_IR", "با مسئولیت محدود"},

    {"fi_FI", "As Oy"}, {"fi_FI", "Oy"}, {"fi_FI", "Oyj"}, {"fi_FI", "Ab"}, {"fi_FI", "Abp"},
    {"fi_FI", "Ky"}, {"fi_FI", "Tmi"}, {"fi_FI", "Osk"}, {"fi_FI", "ry"},

    {"fr_CH", "SA"}, {"fr_CH", "Sàrl"}, {"fr_CH", "Sarl"},

    {"fr_FR", "SA"}, {"fr_FR", "SARL"}, {"fr_FR", "SAS"}, {"fr_FR", "SASU"}, {"fr_FR", "EURL"},
    {"fr_FR", "SNC"}, {"fr_FR", "SCA"}, {"fr_FR", "SCOP"},

    {"hr_HR", "d.o.o."}, {"hr_HR", "j.d.o.o."}, {"hr_HR", "d.d."},

    {"hu_HU", "Kft."}, {"hu_HU", "Kht."}, {"hu_HU", "Zrt."}, {"hu_HU", "Nyrt."}, {"hu_HU", "Rt."},
    {"hu_HU", "Bt."}, {"hu_HU", "Kkt."}, {"hu_HU", "Kv."},

    {"id_ID", "Tbk"}, {"id_ID", "(Persero) Tbk"}, {"id_ID", "(Persero)"},

    {"it_IT", "S.p.A."}, {"it_IT", "s.r.l."}, {"it_IT", "s.r.l.s."}, {"it_IT", "S.a.s."},
    {"it_IT", "S.n.c."}, {"it_IT", "S.a.p.a."}, {"it_IT", "soc. coop."},

    {"ja_JP", "株式会社"}, {"ja_JP", "有限会社"}, {"ja_JP", "合同会社"}, {"ja_JP", "合資会社"},
    {"ja_JP", "合名会社"},

    {"ko_KR", "(주)"}, {"ko_KR", "주식회사"}, {"ko_KR", "(유)"}, {"ko_KR", "유한회사"},

    {"no_NO", "AS"}, {"no_NO", "ASA"}, {"no_NO", "BA"}, {"no_NO", "ANS"}, {"no_NO", "DA"},
    {"no_NO", "ENK"}, {"no_NO", "NUF"},

    {"pl_PL", "Sp. z o.o."}, {"pl_PL", "Sp. z o.o. Sp.k."}, {"pl_PL", "S.A."}, {"pl_PL", "Sp.j."},
    {"pl_PL", "s.c."}, {"pl_PL", "Sp.k."}, {"pl_PL", "S.K.A."}, {"pl_PL", "Sp.p."},

    {"pt_BR", "S/A"}, {"pt_BR", "S.A."}, {"pt_BR", "Ltda."}, {"pt_BR", "- ME"}, {"pt_BR", "- EI"},
    {"pt_BR", "- EPP"}, {"pt_BR", "EIRELI"},

    {"pt_PT", "S/A"}, {"pt_PT", "S.A."}, {"pt_PT", "Lda."}, {"pt_PT", "Unipessoal Lda."},

    {"ru_RU", "ООО"}, {"ru_RU", "ОАО"}, {"ru_RU", "ЗАО"}, {"ru_RU", "ПАО"}, {"ru_RU", "АО"},
    {"ru_RU", "ИП"},

    {"sk_SK", "s.r.o."}, {"sk_SK", "v.o.s."}, {"sk_SK", "a.s."}, {"sk_SK", "k.s."},

    {"sl_SI", "d.o.o."}, {"sl_SI", "d.d."}, {"sl_SI", "s.p."}, {"sl_SI", "k.d."},

    {"sv_SE", "AB"}, {"sv_SE", "HB"}, {"sv_SE", "KB"}, {"sv_SE", "AB (publ)"},

    {"zh_CN", "有限公司"}, {"zh_CN", "股份有限公司"}, {"zh_CN", "有限责任公司"},
    {"zh_CN", "股份有限责任公司"},

    {"zh_TW", "有限公司"}, {"zh_TW", "股份有限公司"}, {"zh_TW", "有限責任公司"},
};

}  // namespace orvane::util::locale
