// A connection's request messages as the call layer reports them: the memory they take, summed
// (what the connection buffers), and, for each one still arriving, the bytes it lacks, ordered so
// that the one nearest completion is at hand. The call layer reports each change where it makes
// it; nothing here asks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rpc {

class RequestMessages {
 public:
  // A message's memory went from `was` to `now` bytes: it grew as its bytes came, its handler
  // took it, or it was released (0).
  void memory(std::size_t was, std::size_t now) { buffered_ = buffered_ - was + now; }
  [[nodiscard]] std::size_t buffered() const { return buffered_; }

  // `streamId`'s message has had bytes and lacks `missing` more.
  void progress(std::int32_t streamId, std::size_t missing);
  // It arrives no more: complete, refused or gone.
  void ended(std::int32_t streamId);
  // The stream whose message lacks the fewest bytes (the lowest of equals); 0: none arriving.
  [[nodiscard]] std::int32_t nearest() const {
    return byMissing_.empty() ? 0 : byMissing_.front().streamId;
  }

 private:
  struct Entry {
    std::size_t missing;
    std::int32_t streamId;
    friend bool operator<(const Entry& a, const Entry& b) {
      return a.missing != b.missing ? a.missing < b.missing : a.streamId < b.streamId;
    }
  };
  [[nodiscard]] std::vector<Entry>::iterator find(std::int32_t streamId);

  std::size_t buffered_ = 0;
  // Fewest missing first. A vector: messages leave it as they complete, so it holds few (one at a
  // time for requests that come whole), and a call then costs no allocation; it holds no more
  // than the connection's open streams.
  std::vector<Entry> byMissing_;
};

}  // namespace rpc
