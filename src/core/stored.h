// Readers of stored forms: the plain dictionaries that to_dict and get_config produce, and the
// check that a stored engine's configuration asks for no variable its stored weights do not hold.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::core {

namespace py = pybind11;

// `d` itself, or the fixed TypeError naming the argument when it is not exactly a dict.
py::dict dict_arg(py::handle d, const char* name = "d");
// d[key], or KeyError(key) when it is absent.
py::object required_key(const py::dict& d, const char* key);
// d[key], or None when it is absent.
py::object optional_key(const py::dict& d, const char* key);
// dict(mapping): a new dictionary of the mapping's items.
py::dict dict_copy(py::handle mapping);
// A copy of the stored mapping `d` whose entry `key` (the fields of a configuration record) is
// rebuilt as record(**fields); `d` itself is left as it is.  KeyError(key) when it is absent.
py::dict with_record(py::handle d, const char* key, py::handle record);
// Refuses with a ValueError a model dictionary whose writing class `writer` (its name, or None
// when the dictionary names none) is another than `reader`, naming the class that reads it.
void refuse_other_writer(py::handle writer, py::handle reader);

// Writes a stored engine's weights into the engine made from its configuration: the layers'
// refusal of a count or shape they do not take (which the shapes' check leaves where it cannot read
// the configuration) is the model file's refusal of its engine, as the shapes' check's is.
void set_stored_weights(py::handle engine, py::handle weights);

// The shapes of a stored engine's weights, each taken by one variable that the stored
// configuration will make.  The variables' shapes are worked out from the configuration alone,
// before anything is made: a variable whose shape no stored weight left has is refused with a
// ValueError naming the part and the shape, so a file cannot make the engine allocate more than
// the weights it holds.  (Restoring checks each weight's shape again when it writes them.)  A
// configuration entry this reader cannot read is left to the constructor, which refuses it before
// it allocates; a network class of the registry other than the residual stack is not known here.
class StoredWeights {
 public:
  // `weights`: the stored list of arrays.
  explicit StoredWeights(py::handle weights);

  // The variables of the stored categorical values of `df_value_config` ({"values": {column:
  // {"class_name", "config"}}}), before the values are made.
  void take_values(py::handle df_value_config);
  // The stored `encoder` and `decoder` of `engine_config`, the latent encoding between them and
  // the projections from and to the learned widths of `df_value` (made already), before the
  // networks are made.
  void take_networks(py::handle engine_config, py::handle df_value);

  // One variable of `shape` that `part` makes, and a dense layer's (its kernel, then its bias or,
  // with `zolder`, its normalisation): for engines that work out their own networks' shapes.
  using Shape = std::vector<int64_t>;
  void take(const Shape& shape, const std::string& part);
  void take_dense(int64_t in, int64_t out, bool zolder, const std::string& part);

 private:
  void take_batch_norm(int64_t width, const std::string& part);
  // The residual stack of `stored` ({"class_name", "config"}): its input and output widths, or
  // none when this reader does not know it.
  std::optional<std::pair<int64_t, int64_t>> take_resnet(py::handle stored, const std::string& part);

  std::map<Shape, size_t> left_;
  size_t stored_ = 0;
};

}  // namespace orvane::core
