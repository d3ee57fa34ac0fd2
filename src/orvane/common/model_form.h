// One synthesizer's stored form: the entries it writes into its model dictionary after the base's,
// each declared once, in the order it writes them.  The export writes from the table, the import
// checks every entry against it before anything is built, the restore reads it, and the check of
// the restored parts against each other walks it: one list of the entries instead of four, so
// what is written, checked and restored cannot drift apart.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <vector>

#include "core/module.h"
#include "core/stored.h"
#include "orvane/common/model_entries.h"

namespace orvane::common::synthesizer {

struct StoredEntry {
  const char* key;
  // A file without a required entry is refused (`_MissingEntry`); an optional one is restored from
  // its default, as files of earlier builds that did not write it are.
  bool required;
  // What the writer guarantees of the value alone (its type, size and range), checked first.
  std::function<void(const Entry& value)> check;
  // Its agreement with the other entries (`d` the dictionary), checked once every entry passed its
  // own check, so a damaged entry is named as itself and not by what disagrees with it.
  std::function<void(const Entry& value, const Entry& d)> agrees;
  // What the export writes, read from the synthesizer.
  std::function<py::object(py::handle self)> write;
  // What the restore sets on the new synthesizer from the stored value (a null object where an
  // optional entry is absent); `v` is the dictionary, for an entry that is set on another part.
  std::function<void(py::handle self, py::object value, const py::dict& v)> restore;
  // The check of the restored part against the others, after the restore.
  std::function<void(const Entry& value, py::handle self)> restored;
};

using StoredForm = std::vector<StoredEntry>;

// The export: every entry of `form` written into `d` (the base's entries) in the table's order.
inline void write_form(const StoredForm& form, py::handle self, py::dict& d) {
  for (const StoredEntry& e : form) d[py::str(e.key)] = e.write(self);
}

// The import's check: each entry against its declaration, in the table's order, then each against
// the others.
inline void check_form(const StoredForm& form, const Entry& d) {
  for (const StoredEntry& e : form) {
    std::optional<Entry> value = e.required ? std::optional<Entry>(d.at(e.key)) : d.find(e.key);
    if (value && e.check) e.check(*value);
  }
  for (const StoredEntry& e : form) {
    if (!e.agrees) continue;
    if (std::optional<Entry> value = d.find(e.key)) e.agrees(*value, d);
  }
}

// The restore: each entry set on `self` in the table's order, each step naming its entry for the
// import's refusal of what it raises.
inline void restore_form(const StoredForm& form, py::handle self, const py::dict& v) {
  for (const StoredEntry& e : form) {
    if (!e.restore) continue;
    restoring(e.key);
    py::str key(e.key);
    py::object value = e.required ? core::required_key(v, e.key) : v.contains(key) ? py::object(v[key]) : py::object();
    e.restore(self, std::move(value), v);
  }
}

// The check of the restored parts against each other.
inline void check_restored_form(const StoredForm& form, py::handle self, const Entry& d) {
  for (const StoredEntry& e : form) {
    if (e.restored) e.restored(d.at(e.key), self);
  }
}

// The frame metadata under "df_meta", as both synthesizers write it: checked with its columns
// (each by `column_check`), restored by the `from_dict` of the frame metadata class that
// `frame_meta` gives (the caller's own uses of them: this package may not name the metadata and
// model modules).
inline StoredEntry frame_meta_entry(py::object (*frame_meta)(), ColumnCheck column_check) {
  return {"df_meta", true,
          [column_check](const Entry& e) {
            check_frame_meta(e, column_check);
            check_meta_columns(e);
          },
          nullptr, [](py::handle self) { return py::object(self.attr("df_meta").attr("to_dict")()); },
          [frame_meta](py::handle self, py::object value, const py::dict&) {
            self.attr("df_meta") = frame_meta().attr("from_dict")(value);
          },
          nullptr};
}

// An optional entry's stored value, or `fallback` where the file has none.
inline py::object or_default(py::object value, py::object fallback) { return value ? value : fallback; }

}  // namespace orvane::common::synthesizer
