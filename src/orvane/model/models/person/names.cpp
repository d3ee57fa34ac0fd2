// The columns the person model makes up for each row: first and last names from the row's
// provider and gender key, full names, user names and e-mail addresses (unique, lower case),
// passwords from the secure source and phone numbers.  The work around the providers' calls
// runs natively on whole columns.
#include "orvane/model/models/person/person.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/errors.h"
#include "core/pandas.h"
#include "orvane/model/models/person_kernels.h"

namespace orvane::model::models::person {
namespace {

// Passwords are secrets: never shorter than this, whatever the configured range.
constexpr int64_t kMinPasswordLength = 8;
// Rounds of random number suffixes the uniqueness pass of user names tries before it numbers
// the names still repeated.
constexpr int kUniqueTries = 10;
// The number suffixes of user names run from 0 to this, both included.
constexpr uint32_t kSuffixValues = 101;
constexpr const char* kSeparators[] = {"", ".", "-", "_"};

// Pieces of the address pattern of check_email.
constexpr const char* kDashWord = "[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?";
constexpr const char* kIpNumber = "(2(5[0-5]|[0-4][0-9])|1[0-9][0-9]|[1-9]?[0-9])";
constexpr const char* kEmailText1 =
    R"re((?:[\w!#$%&'*+/=?^`{|}~-]+(?:\.[\w!#$%&'*+/=?^`{|}~-]+)*|"(?:[^\0\s"\\]|\\[^\0\n\r])*")@(?:(?:)re";
constexpr const char* kEmailText2 = R"re(\.)+)re";
constexpr const char* kEmailText3 = R"re(|\[(?:(?:)re";
constexpr const char* kEmailText4 = R"re()\.){3}(?:)re";
constexpr const char* kEmailText5 = R"re(|[A-Za-z\d-]*[A-Za-z\d]:(?:[^\0\s\[\\\]]|\\[^\0\n\r])+)\]))re";

}  // namespace

// --- names ------------------------------------------------------------------------------------

py::object generate_first_names(py::object self, const Bound& a) {
  const Keys k = keys();
  py::list genders = objects(a["gender_conditions"]);
  py::list countries = objects(a["country_conditions"]);
  size_t n = std::min(genders.size(), countries.size());
  py::list paired_countries;
  for (size_t i = 0; i < n; ++i) paired_countries.append(countries[i]);
  Codes codes = factorize(paired_countries);
  for (py::handle c : codes.uniques) core::check_arg(c, "country", PyType::Str);
  std::vector<const char*> methods(n);
  for (size_t i = 0; i < n; ++i) methods[i] = first_name_method(genders[i], k);
  py::list names = provider_calls(self, codes, methods, std::vector<uint8_t>(n, 1));
  for (py::handle name : names) core::check_result(name, PyType::Str, /*none_ok=*/true);
  return object_series(names);
}

py::object generate_random_first_name(py::object self, const Bound& a) {
  const Keys k = keys();
  py::object gender = a["gender"], country = a["country"];
  if (!is_missing(country)) core::check_arg(country, "country", PyType::Str);
  Providers providers(self);
  py::object provider = providers.of(country);
  py::object name = provider.attr(first_name_method(gender, k))();
  core::check_result(name, PyType::Str, /*none_ok=*/true);
  return name;
}

py::object generate_last_names(py::object self, const Bound& a) {
  py::object firstnames = a["firstnames"];
  Codes codes = factorize(a["country_conditions"]);
  size_t n = codes.codes.size();
  py::list first = objects(firstnames);
  std::vector<uint8_t> wanted(n, 1);
  for (size_t i = 0; i < n; ++i) wanted[i] = i < first.size() && !is_missing(first[i]);
  py::list names = provider_calls(self, codes, std::vector<const char*>(n, "last_name"), wanted);
  py::object missing = na();
  for (size_t i = 0; i < n; ++i) {
    if (!wanted[i]) set_item(names, i, missing);
  }
  return object_series(names);
}

py::object full_names(py::handle firstnames, py::handle lastnames, int64_t n) {
  py::list first = objects(firstnames), last = objects(lastnames);
  py::list out = filled_list(static_cast<size_t>(n), na());
  py::str space(" ");
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    if (i >= first.size() || i >= last.size() || is_missing(first[i]) || is_missing(last[i])) continue;
    py::object joined = py::reinterpret_steal<py::object>(
        PyUnicode_Concat(py::str(first[i]).ptr(), space.ptr()));
    if (!joined) throw py::error_already_set();
    joined = py::reinterpret_steal<py::object>(PyUnicode_Concat(joined.ptr(), py::str(last[i]).ptr()));
    if (!joined) throw py::error_already_set();
    set_item(out, i, joined);
  }
  return text_series(out, range_index(n));
}

// --- user names and e-mail addresses ------------------------------------------------------------

namespace {

bool is_ascii(const std::string& s) {
  for (unsigned char ch : s) {
    if (ch >= 0x80) return false;
  }
  return true;
}

// Lower case with Python's rules; ASCII texts natively.
std::string lowered(const std::string& s) {
  if (is_ascii(s)) {
    std::string out = s;
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  return utf8(from_utf8(s).attr("lower")());
}

// Makes the names unique: rounds of a random number suffix (0 to 100) for every row of a
// repeated name, then, for names still repeated, a counter after every occurrence but the first
// that gives a name nobody holds.
void make_unique(Texts& names) {
  for (int round = 0; round < kUniqueTries; ++round) {
    std::unordered_map<std::string, int> counts;
    for (const auto& s : names) {
      if (s) ++counts[*s];
    }
    std::vector<size_t> repeated;
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] && counts[*names[i]] > 1) repeated.push_back(i);
    }
    if (repeated.empty()) return;
    std::string bytes = random_bytes(4 * repeated.size());
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t r = 0; r < repeated.size(); ++r) {
      *names[repeated[r]] += std::to_string(person_kernels::scaled(b + 4 * r, kSuffixValues));
    }
  }
  std::unordered_map<std::string, int> held;
  for (const auto& s : names) {
    if (s) ++held[*s];
  }
  std::unordered_map<std::string, int> seen;
  for (auto& s : names) {
    if (!s || held[*s] < 2) continue;
    if (seen[*s]++ == 0) continue;  // the first occurrence keeps its name
    for (int64_t counter = 1;; ++counter) {
      std::string candidate = *s + std::to_string(counter);
      if (held.find(candidate) == held.end()) {
        held[candidate] = 1;
        s = std::move(candidate);
        break;
      }
    }
  }
}

}  // namespace

py::object generate_usernames(const Bound& a) {
  py::object firstnames = a["firstnames"], lastnames = a["lastnames"];
  py::object index = pd::is_series(firstnames) ? py::object(firstnames.attr("index"))
                                               : range_index(pd::length(firstnames));
  // The last name of a row is the one under the same index label.
  if (pd::is_series(firstnames) && pd::is_series(lastnames) &&
      !firstnames.attr("index").attr("equals")(lastnames.attr("index")).cast<bool>()) {
    lastnames = lastnames.attr("reindex")(index);
  }
  Texts first = row_texts(core::text_column(
      pd::series(objects(firstnames), py::none(), py::none(), py::str("object")), "firstnames",
      /*stringify=*/true));
  Texts last = row_texts(core::text_column(
      pd::series(objects(lastnames), py::none(), py::none(), py::str("object")), "lastnames",
      /*stringify=*/true));
  size_t n = first.size();
  std::vector<size_t> rows;
  for (size_t i = 0; i < n; ++i) {
    if (first[i] && i < last.size() && last[i]) rows.push_back(i);
  }
  Texts names(n);
  if (!rows.empty()) {
    // Separators from NumPy's global generator; suffix numbers and flags from `random`.
    py::object drawn = pd::numpy().attr("random").attr("randint")(0, 4, static_cast<int64_t>(rows.size()));
    auto seps = core::int64_column(pd::numpy().attr("asarray")(drawn, py::arg("dtype") = "int64"), "separators");
    std::string bytes = random_bytes(8 * rows.size());
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t r = 0; r < rows.size(); ++r) {
      size_t i = rows[r];
      std::string s = *first[i] + kSeparators[seps[static_cast<int64_t>(r)]] + *last[i];
      if (person_kernels::scaled(b + 8 * r + 4, 2) == 1) {
        s += std::to_string(person_kernels::scaled(b + 8 * r, kSuffixValues));
      }
      s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
      names[i] = lowered(s);
    }
  }
  make_unique(names);
  return text_series(texts_to_list(names, na()), index);
}

py::object generate_emails(py::object self, const Bound& a) {
  py::object countries = a["country_condtions"];
  py::object users = self.attr("generate_usernames")(a["firstnames"], a["lastnames"]);
  Texts names = row_texts(core::text_column(users.attr("astype")("object"), "usernames"));
  Codes codes = factorize(countries);
  size_t n = std::min(names.size(), codes.codes.size());
  if (names.size() != codes.codes.size()) {
    core::raise_value_error(core::format("%zu user names and %zu countries do not pair up",
                                         names.size(), codes.codes.size()));
  }
  std::vector<uint8_t> wanted(n);
  for (size_t i = 0; i < n; ++i) wanted[i] = names[i].has_value();
  py::list domains = provider_calls(self, codes, std::vector<const char*>(n, "domain_name"), wanted);
  Texts emails(n);
  for (size_t i = 0; i < n; ++i) {
    if (!wanted[i]) continue;
    emails[i] = lowered(*names[i] + "@" + utf8(py::str(domains[i])));
  }
  return text_series(texts_to_list(emails, na()), users.attr("index"));
}

namespace {

// The address pattern of check_email, compiled once: it applies to every address, whatever the
// locales.
struct EmailPattern {
  py::object pattern = uses().compile(std::string(kEmailText1) + kDashWord + kEmailText2 + kDashWord +
                                      kEmailText3 + kIpNumber + kEmailText4 + kIpNumber + kEmailText5);
};

}  // namespace

py::object check_email(const Bound& a) {
  py::object s = a["s"], locales = a["locales"];
  core::check_arg(s, "s", PyType::Str);
  core::check_arg(locales, "locales", PyType::List);
  return py::bool_(!core::loaded<EmailPattern>().pattern.attr("match")(s).is_none());
}

// --- passwords and phone numbers ----------------------------------------------------------------

namespace {

const core::Signature& password_signature() {
  static const core::Signature sig(
      "generate_password", {Param("pwd_length_min", py::int_(8)), Param("pwd_length_max", py::int_(16))},
      /*is_method=*/false);
  return sig;
}

// The length range of passwords: exact ints, the minimum not above the maximum, both raised to
// the shortest secret length.
std::pair<int64_t, int64_t> password_bounds(const Bound& a) {
  core::check_arg(a["pwd_length_min"], "pwd_length_min", PyType::Int);
  core::check_arg(a["pwd_length_max"], "pwd_length_max", PyType::Int);
  int64_t lo = a["pwd_length_min"].cast<int64_t>(), hi = a["pwd_length_max"].cast<int64_t>();
  if (lo > hi) {
    core::raise_value_error(core::format("pwd_length_min (%lld) is above pwd_length_max (%lld)",
                                         static_cast<long long>(lo), static_cast<long long>(hi)));
  }
  return {std::max(lo, kMinPasswordLength), std::max(hi, kMinPasswordLength)};
}

Texts passwords(int64_t n, std::pair<int64_t, int64_t> bounds) {
  py::gil_scoped_release nogil;
  return person_kernels::secure_passwords(n, bounds.first, bounds.second);
}

}  // namespace

py::object generate_password(const Bound& a) {
  return from_utf8(*passwords(1, password_bounds(a))[0]);
}

py::object generate_passwords(py::object self, const Bound& a) {
  int64_t n = pd::length(a["firstnames"]);
  py::object library = own().person.attr("generate_password");
  py::object method = py::type::handle_of(self).attr("generate_password");
  py::list out;
  if (!method.is(library)) {
    // A subclass's own passwords, one call per row.
    py::object bound = self.attr("generate_password");
    for (int64_t i = 0; i < n; ++i) out.append(bound(*py::tuple(self.attr("pwd_length"))));
  } else {
    py::args given = py::reinterpret_borrow<py::args>(py::tuple(self.attr("pwd_length")));
    Bound bounds = password_signature().bind(given, py::kwargs());
    out = texts_to_list(passwords(n, password_bounds(bounds)), py::none());
  }
  return text_series(out, range_index(n));
}

py::object generate_phone_numbers(const Bound& a) {
  py::object format = a["number_format"], isna = a["isna"];
  core::check_arg(format, "number_format", PyType::Str);
  py::object given = pd::is_series(isna) || pd::is_ndarray(isna) ? isna : py::object(py::list(isna));
  py::object mask = pd::numpy().attr("asarray")(given, py::arg("dtype") = "bool");
  auto view = core::bool_column(mask.attr("reshape")(-1), "isna");
  std::vector<uint8_t> missing(view.begin(), view.end());
  std::string text = utf8(format);
  int64_t present = 0;
  for (uint8_t m : missing) present += !m;
  std::string bytes = random_bytes(static_cast<size_t>(4 * person_kernels::count_digit_marks(text) * present));
  Texts numbers;
  {
    py::gil_scoped_release nogil;
    numbers = person_kernels::fill_digits(text, missing, reinterpret_cast<const uint8_t*>(bytes.data()));
  }
  return pd::series(texts_to_list(numbers, na()), py::none(), range_index(static_cast<int64_t>(numbers.size())));
}

}  // namespace orvane::model::models::person
