// The stored metadata of a synthesizer's model file, checked against the metadata classes' stored
// forms (`orvane/model/stored_metadata.h`): the frame metadata under "df_meta" and each frame
// model's, with every metadata below them, and the frame models' column model class names.  The
// synthesizers' stored forms add these checks to their own entries' (`with_metadata_forms`).
#pragma once

#include <string>

#include "orvane/common/model_form.h"
#include "orvane/model/stored_forms.h"

namespace orvane::complex {

// `form` with the metadata checks after the own checks of its "df_meta" and "df_model..." entries.
inline common::synthesizer::StoredForm with_metadata_forms(common::synthesizer::StoredForm form) {
  for (common::synthesizer::StoredEntry& e : form) {
    const std::string key = e.key;
    const bool frame_meta = key == "df_meta";
    if (!frame_meta && key.rfind("df_model", 0) != 0) continue;
    e.check = [own = e.check, frame_meta, name = e.key](const common::synthesizer::Entry& v) {
      if (own) own(v);
      if (frame_meta) {
        model::stored_metadata::check_frame_metadata(v.value(), name);
        model::stored_metadata::check_extracted_frame_metadata(v.value(), name);
      } else {
        model::stored_metadata::check_frame_model(v.value(), name);
      }
    };
  }
  return form;
}

}  // namespace orvane::complex
