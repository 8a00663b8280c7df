// One header field as the session takes it from the layer above: views, which must stay valid
// until the field is submitted. The name is a literal in lower case, which nghttp2 neither copies
// nor folds; so is the value where `lasting` says so. Trailers are submitted only once their
// answer's message is out, so they come as StaticFields, all lasting.
#pragma once

#include <algorithm>
#include <concepts>
#include <span>
#include <string_view>

namespace rpc {

struct Field {
  std::string_view name;
  std::string_view value;
  bool lasting = false;  // the value lives as long as the program
};

// Fields that live as long as the program: made only from a constexpr array of static storage,
// named as a template argument (StaticFields::of<kTrailers>()), so that no temporary or local
// array can stand behind them.
class StaticFields {
 public:
  template <const auto& fields>
  requires std::convertible_to<decltype(fields), std::span<const Field>>
  [[nodiscard]] static consteval StaticFields of() {
    // Read at compile time: only a constexpr array gets through.
    static_assert(std::ranges::none_of(fields, [](const Field& f) { return f.name.empty(); }),
                  "every field has a name");
    return StaticFields(fields);
  }

  constexpr StaticFields() = default;  // none

  [[nodiscard]] std::span<const Field> fields() const { return fields_; }

 private:
  constexpr explicit StaticFields(std::span<const Field> fields) : fields_(fields) {}

  std::span<const Field> fields_;
};

}  // namespace rpc
