// The base name of a company text: the text without the legal-form terms at its end.  Native,
// without Python; one table of terms for the whole process.
#pragma once

#include <string_view>

namespace orvane::model::models::company {

// The text without its trailing legal-form terms of every locale: matched from the end only,
// case- and dot-insensitive ("S.A.R.L." is "SARL"), longest first and repeatedly, then trailing
// commas and blanks.  A term counts only after a character that is no letter or digit, except the
// terms of languages written without blanks; one that would leave nothing stays.  The result is a
// prefix of `text`.
std::string_view basename(std::string_view text);

}  // namespace orvane::model::models::company
