#include "rpc/http2/answer_store.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace rpc {

std::size_t AnswerStore::statusQueued(std::int32_t streamId, std::span<const Field> headers) {
  std::size_t bytes = 0;
  for (const auto& [name, value] : headers)
    bytes += name.size() + value.size();
  queuedStatus_[streamId] += bytes;
  queuedStatusBytes_ += bytes;
  return bytes;
}

std::optional<std::size_t> AnswerStore::releaseStatus(std::int32_t streamId) {
  if (queuedStatus_.empty()) return std::nullopt;
  const auto found = queuedStatus_.find(streamId);
  if (found == queuedStatus_.end()) return std::nullopt;
  const std::size_t bytes = found->second;
  queuedStatus_.erase(found);
  queuedStatusBytes_ -= bytes;
  return bytes;
}

std::optional<std::size_t> AnswerStore::add(std::int32_t streamId, std::string prefix,
                                            std::string body, std::span<const Field> trailers) {
  auto [answer, fresh] = answers_.try_emplace(streamId);
  if (!fresh) return std::nullopt;
  answer->second = {std::move(prefix), hooks_->poolBuffer(std::move(body)), trailers, 0};
  answerBytes_ += answer->second.size();
  return answer->second.size();
}

std::optional<AnswerStore::Read> AnswerStore::read(std::int32_t streamId,
                                                   std::span<std::uint8_t> out) {
  const auto found = answers_.find(streamId);
  if (found == answers_.end()) return std::nullopt;
  Answer& answer = found->second;
  const std::size_t take = std::min(out.size(), answer.size() - answer.sent);
  for (std::size_t copied = 0; copied < take;) {
    const std::size_t at = answer.sent + copied;
    const std::string_view source =
        at < answer.prefix.size()
            ? std::string_view(answer.prefix).substr(at)
            : std::string_view(answer.body.bytes()).substr(at - answer.prefix.size());
    const std::size_t piece = std::min(take - copied, source.size());
    std::memcpy(out.data() + copied, source.data(), piece);
    copied += piece;
  }
  answer.sent += take;
  answerBytes_ -= take;
  Read read{.length = take};
  if (answer.sent == answer.size()) {
    read.trailers = answer.trailers;
    answers_.erase(found);
  }
  return read;
}

std::optional<std::size_t> AnswerStore::dropAnswer(std::int32_t streamId) {
  const auto found = answers_.find(streamId);
  if (found == answers_.end()) return std::nullopt;
  const std::size_t unsent = found->second.size() - found->second.sent;
  answerBytes_ -= unsent;
  answers_.erase(found);
  return unsent;
}

}  // namespace rpc
