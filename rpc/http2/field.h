// One header field as the session takes it from the layer above: views, which must stay valid
// until the field is submitted (trailers until their answer ends).
#pragma once

#include <string_view>

namespace rpc {

struct Field {
  std::string_view name;
  std::string_view value;
};

}  // namespace rpc
