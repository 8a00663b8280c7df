// nghttp2's server session as an H2Session runs it: the C callbacks, which call the H2Session's
// own and let nothing unwind through nghttp2, and the options that bound what a client can make
// nghttp2 do. Also the forms in which answers go to nghttp2.
#pragma once

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "rpc/http2/answer_store.h"
#include "rpc/http2/field.h"
#include "rpc/server_options.h"

namespace rpc {

class H2Session;

struct Nghttp2SessionDeleter {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};
using Nghttp2Session = std::unique_ptr<nghttp2_session, Nghttp2SessionDeleter>;

// A server session whose callbacks go to `owner`, allocating with `memory` (nghttp2's own
// allocator when null); none when nghttp2 cannot make one (out of memory).
[[nodiscard]] Nghttp2Session newServerSession(H2Session& owner, const ServerOptions& options,
                                              nghttp2_mem* memory);

// The source of an answer's DATA: H2Session::frameAnswer(), whose long frames
// H2Session::sendAnswer() copies out.
[[nodiscard]] nghttp2_data_provider answerProvider(AnswerStore::Answer* answer);

// At most four fields go into one block; nghttp2 copies on submission the values that are not
// lasting, and never the names (nghttp2 1.52).
struct NvList {
  // `allLasting`: every value lives as long as the program, whatever its field says.
  explicit NvList(std::span<const Field> fields, bool allLasting = false)
      : size(std::min(fields.size(), nv.size())) {
    for (std::size_t i = 0; i < size; ++i) {
      const auto& [name, value, lasting] = fields[i];
      // Names are literals in lower case (see Field): nghttp2 keeps them as they are.
      const std::uint8_t flags =
          NGHTTP2_NV_FLAG_NO_COPY_NAME |
          (lasting || allLasting ? NGHTTP2_NV_FLAG_NO_COPY_VALUE : NGHTTP2_NV_FLAG_NONE);
      nv[i] = {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
               const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
               name.size(), value.size(), flags};
    }
  }
  std::array<nghttp2_nv, 4> nv{};
  std::size_t size;
};

}  // namespace rpc
