// Sampling of the person model: the gender keys and countries of the rows (from conditions, the
// hidden models or the locales), then every labelled column of the annotation drawn for them,
// missing in every column where the row has no person.
#include "orvane/model/models/person/person.h"

#include "core/errors.h"
#include "core/pandas.h"
#include "orvane/model/base.h"

namespace orvane::model::models::person {
namespace {

// Turns a request for n rows, or a frame of conditions, into a frame of person columns.
// `person_sample` settles the row count, then one gender key and one country per row, and hands
// both to `sample_conditional`, which draws the labelled columns from them. First and last names
// come before the full names, emails and usernames built on them. The model's metadata then works
// on the finished frame. The provider map has to be in place before names are drawn.
constexpr const char* kNoRows = "One of 'n' or 'conditions' must be given.";
constexpr const char* kNoCountries = "Got country label but no country conditions or country model.";

}  // namespace

// Works by row position: both condition series are renumbered from 0, and values enter the frame
// as bare arrays, so row i of each column belongs to the same person. The series must therefore
// hold `num_rows` entries each.
py::object sample_conditional(py::object self, const Bound& a) {
  const Keys k = keys();
  core::check_arg(a["num_rows"], "num_rows", PyType::Int);
  core::check_arg(a["produce_nans"], "produce_nans", PyType::Bool);
  int64_t n = a["num_rows"].cast<int64_t>();
  py::object genders = a["gender_conditions"].attr("reset_index")(py::arg("drop") = true);
  py::object countries = a["country_conditions"];
  if (!countries.is_none()) countries = countries.attr("reset_index")(py::arg("drop") = true);
  py::object labels = self.attr("labels"), config = self.attr("config"), meta = self.attr("_meta");
  // Starts with an index and no columns, so a column appears only once its label has been handled;
  // the collection of `columns` near the end relies on that.
  py::object frame = pd::pandas().attr("DataFrame")(py::arg("index") = range_index(n));
  // The data's own values of a column, grouped under gender keys by the column's patterns.
  auto collections_of = [&](py::handle column, const py::dict& mapping) -> py::dict {
    return uses().collections_from_mapping(py::arg("seq") = meta[column].attr("categories"),
                                      py::arg("mapping") = mapping, py::arg("ambiguous_key") = k.ambiguous);
  };
  // Each driver key selects the collection its row's value is drawn from. The index is dropped so
  // that pandas does not realign the result on assignment.
  auto draw = [&](py::handle drivers, const py::dict& collections) {
    py::object values = self.attr("generate_values_from_collections")(py::arg("conditions") = drivers,
                                                                      py::arg("collections") = collections);
    return values.attr("to_numpy")();
  };
  if (py::object column = label(labels, "gender"); !column.is_none()) {
    py::dict mapping = mapping_of(k, config.attr("gender_female_regex"), config.attr("gender_male_regex"),
                                  config.attr("gender_non_binary_regex"));
    pd::set_column(frame, column, draw(genders, collections_of(column, mapping)));
  }
  if (py::object column = label(labels, "title"); !column.is_none()) {
    py::dict mapping = mapping_of(k, config.attr("title_female_regex"), config.attr("title_male_regex"),
                                  config.attr("title_non_binary_regex"));
    py::dict collections = collections_of(column, mapping);
    // The resolved keys serve this draw only; the first names below are still given `genders`.
    pd::set_column(frame, column, draw(resolve_ambiguous(genders, collections, k), collections));
  }
  if (py::object column = label(labels, "country"); !column.is_none()) {
    // Reached when a country label is set but `person_sample` found neither a country column in
    // the conditions nor a hidden country model, and so passed None.
    if (countries.is_none()) core::raise_value_error(kNoCountries);
    pd::set_column(frame, column, countries.attr("to_numpy")());
  }
  // Both names are generated even when neither has a label, because full names, emails, usernames,
  // passwords and phone numbers take them as input.
  py::object first = self.attr("generate_first_names")(py::arg("gender_conditions") = genders,
                                                       py::arg("country_conditions") = countries);
  py::object last = self.attr("generate_last_names")(py::arg("firstnames") = first,
                                                     py::arg("country_conditions") = countries);
  auto put = [&](const char* field, py::handle values) {
    pd::set_column(frame, labels.attr(field), py::reinterpret_borrow<py::object>(values).attr("to_numpy")());
  };
  auto wanted = [&](const char* field) { return !label(labels, field).is_none(); };
  if (wanted("firstname")) put("firstname", text_series(first, range_index(n)));
  if (wanted("lastname")) put("lastname", text_series(last, range_index(n)));
  if (wanted("fullname")) put("fullname", full_names(first, last, n));
  if (wanted("email")) {
    put("email", self.attr("generate_emails")(py::arg("firstnames") = first, py::arg("lastnames") = last,
                                              py::arg("country_condtions") = countries));
  }
  if (wanted("username")) {
    put("username", self.attr("generate_usernames")(py::arg("firstnames") = first, py::arg("lastnames") = last));
  }
  if (wanted("password")) put("password", self.attr("generate_passwords")(py::arg("firstnames") = first));
  // Phone numbers take their missing rows from the first names, not from the gender keys.
  py::object no_first = first.attr("isna")();
  for (const char* field : {"mobile_number", "home_number", "work_number"}) {
    if (!wanted(field)) continue;
    // The format is an attribute of the model named after the field: "home_number" reads
    // `home_number_format`.
    std::string format_attr = std::string(field) + "_format";
    put(field, self.attr("generate_phone_numbers")(py::arg("isna") = no_first,
                                                   py::arg("number_format") = self.attr(format_attr.c_str())));
  }
  // Text columns keep pandas' string type; a row without a person is missing in every column.
  py::list columns;
  // A label may be set without a column having been made for it, so both are tested before
  // masking.
  for (py::handle f : uses().fields(labels)) {
    py::object column = labels.attr(f.attr("name"));
    if (!column.is_none() && pd::has_column(frame, column)) columns.append(column);
  }
  if (a["produce_nans"].cast<bool>() && !columns.empty()) {
    // A missing gender key marks a row without a person. With `produce_nans` false this step is
    // skipped and cells stay as the generators returned them.
    py::object missing = pd::to_numpy(genders.attr("isna")());
    if (missing.attr("any")().cast<bool>()) {
      for (py::handle column : columns) {
        // Cast to object first so that a column of any type can take the NA marker. The mask
        // carries the frame's own index because pandas aligns a Series mask by label.
        py::object values = pd::column(frame, column).attr("astype")("object");
        pd::set_column(frame, column, values.attr("mask")(pd::series(missing, py::none(), frame.attr("index")), na()));
      }
    }
  }
  return frame;
}

// Conditions take precedence over `n`: with n = 5 and a conditions frame of 3 rows, 3 rows are
// returned. `n` is still type-checked in that case.
py::object person_sample(py::object self, const Bound& a) {
  const Keys k = keys();
  py::object n = a["n"], conditions = a["conditions"], produce_nans = a["produce_nans"];
  if (n.is_none() && conditions.is_none()) core::raise_value_error(kNoRows);
  core::check_arg(n, "n", PyType::Int, /*none_ok=*/true);
  core::check_arg(produce_nans, "produce_nans", PyType::Bool);
  int64_t rows;
  if (!conditions.is_none()) {
    if (!pd::is_frame(conditions)) core::raise_arg_type("conditions", "DataFrame", conditions);
    // Conditions are read by position.
    conditions = conditions.attr("reset_index")(py::arg("drop") = true);
    rows = pd::length(conditions);
  } else {
    rows = base::sample_size(n);
  }
  py::object labels = self.attr("labels"), config = self.attr("config");
  py::object gender_label = label(labels, "gender"), country_label = label(labels, "country");
  py::object genders;
  py::object hidden_gender = self.attr("hidden_model_gender");
  // Gender keys come from the first source available: the conditions' gender column, then the
  // hidden gender model, then an even choice of two keys.
  if (!conditions.is_none() && !gender_label.is_none() && pd::has_column(conditions, gender_label)) {
    py::object column = pd::column(conditions, gender_label);
    // Casting to str turns a missing cell into ordinary text such as "nan", which the patterns
    // would then be matched against. `where` makes those cells missing again: ["F", None] ends as
    // ["F", missing].
    py::object texts = column.attr("astype")("str").attr("where")(column.attr("notna")());
    genders = self.attr("map_to_gender_keys")(
        texts, py::arg("mapping") = mapping_of(k, config.attr("gender_female_regex"),
                                               config.attr("gender_male_regex"),
                                               config.attr("gender_non_binary_regex"), /*male_first=*/true));
  } else if (!hidden_gender.is_none()) {
    // `produce_nans` is passed on, so missing keys drawn here become the rows that
    // `sample_conditional` blanks.
    py::object drawn = hidden_gender.attr("sample")(rows, py::arg("produce_nans") = produce_nans);
    genders = pd::column(drawn, hidden_gender.attr("meta").attr("name"));
  } else {
    py::list choices;
    choices.append(k.male);
    choices.append(k.female);
    // Only the male and female keys can come up here, with no weights given, and no row is
    // missing.
    genders = pd::series(self.attr("_rng").attr("choice")(choices, py::arg("size") = rows).attr("astype")("object"));
  }
  // Stays None when a country label is set but no source has values for it; `sample_conditional`
  // then raises.
  py::object countries = py::none();
  if (!country_label.is_none()) {
    py::object hidden_country = self.attr("hidden_model_country");
    if (!conditions.is_none() && pd::has_column(conditions, country_label)) {
      countries = pd::column(conditions, country_label);
    } else if (!hidden_country.is_none()) {
      countries = pd::column(hidden_country.attr("sample")(rows, py::arg("produce_nans") = produce_nans),
                             country_label);
    }
  } else {
    // Without a country label, the model's locales stand in for countries. The provider map is
    // replaced with one keyed by those locales, so each row's drawn locale finds its provider when
    // names are generated.
    py::list locales = self.attr("locales");
    self.attr("country_to_provider_map") = provider_map(locales);
    countries = pd::series(self.attr("_rng").attr("choice")(locales, py::arg("size") = rows).attr("astype")("object"));
  }
  // Called through the Python attribute, so an override in a subclass takes effect.
  py::object frame = self.attr("_sample_conditional")(py::arg("num_rows") = py::int_(rows),
                                                      py::arg("gender_conditions") = genders,
                                                      py::arg("country_conditions") = countries,
                                                      py::arg("produce_nans") = produce_nans);
  // The call's return value is not used: the caller gets this same frame object, with whatever
  // changes were made to it in place.
  self.attr("_meta").attr("revert_df_from_children")(frame);
  return frame;
}

}  // namespace orvane::model::models::person
