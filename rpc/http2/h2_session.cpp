#include "rpc/http2/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <utility>

#include "rpc/http2/nghttp2_server.h"
#include "rpc/http2/receive_credit.h"

namespace rpc {
namespace {

// What fillOutput() appends at most per call; the socket side writes it in one go.
constexpr std::size_t kOutputChunk = std::size_t{64} * 1024;

}  // namespace

H2Session::H2Session(StreamEvents& events, std::shared_ptr<const ServerOptions> options,
                     std::shared_ptr<const LoopServices> loop, nghttp2_mem* memory)
    : events_(events),
      options_(std::move(options)),
      loop_(std::move(loop)),
      memory_(memory),
      answers_(loop_),
      budget_(*options_, loop_->budget, loop_->now),
      turns_(options_->headerBytesPerTurn, options_->headerBlocksPerTurn),
      settingsLimit_(flood_limits::kSettingsBurst, flood_limits::kSettingsPerSecond, loop_->now()),
      streamWalks_(RateLimit(flood_limits::kOwnStreamWalkBurst,
                             flood_limits::kOwnStreamWalksPerSecond, loop_->now()),
                   loop_->streamWork),
      deadlines_(*options_, loop_->now()),
      pingPolicy_(options_->minPingIntervalWithCall, options_->minPingIntervalWithoutCall) {}

H2Session::~H2Session() {
  // The session goes first: its data sources point into the answers.
  session_.reset();
}

bool H2Session::start() {
  session_ = newServerSession(*this, *options_, memory_);
  if (!session_) return false;

  const std::array<nghttp2_settings_entry, 2> settings{{
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, options_->maxHeaderListSize},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(options_->streamWindow)},
  }};
  if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings.data(),
                              settings.size()) != 0)
    return false;
  return nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0,
                                               options_->connectionWindow) == 0;
}

// A stream error the session finds itself. A refusal already queued goes out first: once a
// stream's reset is queued, nghttp2 drops what the stream still has to send (nghttp2 1.52).
void H2Session::streamError(std::int32_t streamId, std::uint32_t errorCode) {
  if (answers_.holdsStatus(streamId)) return ledger_.resetAfterAnswer(streamId, errorCode);
  resetStream(streamId, errorCode);
}

// RFC 9113 §8.1.1: a content-length that differs from the DATA payload makes the request
// malformed, a stream error PROTOCOL_ERROR. The call layer has had its say first.
void H2Session::lengthBroken(std::int32_t streamId) {
  streamError(streamId, NGHTTP2_PROTOCOL_ERROR);
  events_.onStreamGone(streamId);
}

void H2Session::fillOutput(std::string& out) {
  out += early_;
  early_.clear();
  const SinkScope sink(sink_, out, kOutputChunk);
  while (state_ != State::closed && out.size() < kOutputChunk) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) return terminate(std::nullopt);  // only fatal errors come back here
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
}

bool H2Session::wantsRead() const {
  // What drains without the client's window (statuses queued; refusals and running requests
  // with the process past its limit) goes first when there is too much of it; answers need the
  // client's WINDOW_UPDATEs read.
  return (state_ == State::open || state_ == State::draining) && !turns_.pending() &&
         early_.size() < kOutputChunk &&
         answers_.queuedStatusBytes() <= options_->maxHeldAnswerBytes &&
         !budget_.readingPaused(answers_.answerBytes()) &&
         nghttp2_session_want_read(session_.get()) != 0 &&
         nghttp2_session_get_outbound_queue_size(session_.get()) < options_->maxQueuedFrames;
}

bool H2Session::finished() const {
  return state_ == State::closed ||
         (early_.empty() && nghttp2_session_want_read(session_.get()) == 0 &&
          nghttp2_session_want_write(session_.get()) == 0);
}

std::optional<TimePoint> H2Session::nextDeadline() const {
  if (state_ == State::closed) return std::nullopt;
  const TimePoint next = deadlines_.next();
  const auto holding = budget_.holdingDeadline();
  return holding && reading() ? std::min(next, *holding) : next;
}

void H2Session::onTimer() {
  if (state_ == State::closed) return;
  const TimePoint now = loop_->now();
  // Answers its client does not take, past what the connection may hold: it goes, and with it
  // their memory.
  if (reading() && budget_.holdingTooLong(now))
    return terminate(NGHTTP2_ENHANCE_YOUR_CALM, "answers_not_taken");
  switch (deadlines_.due(now)) {
    case ConnectionDeadlines::Due::nothing:
      return;
    case ConnectionDeadlines::Due::close:
      return abort();
    case ConnectionDeadlines::Due::ping:
      break;
  }
  const std::array<std::uint8_t, 8> opaque{};
  // Fails only without memory.
  if (nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, opaque.data()) != 0)
    return terminate(std::nullopt);
  deadlines_.pingSent(now);
}

void H2Session::shutdown() {
  if (state_ != State::open) return;
  state_ = State::draining;
  // Fails only without memory.
  if (nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session_.get()),
                            NGHTTP2_NO_ERROR, nullptr, 0) != 0)
    terminate(std::nullopt);
}

void H2Session::terminate(std::optional<std::uint32_t> errorCode, std::string_view debug) {
  if (state_ == State::closing || state_ == State::closed) return;
  if (!errorCode) return abort();
  if (nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session_.get()), *errorCode,
                            reinterpret_cast<const std::uint8_t*>(debug.data()), debug.size()) != 0)
    return abort();
  state_ = State::closing;
  deadlines_.finalGoaway(loop_->now());
}

void H2Session::respond(std::int32_t streamId, std::span<const Field> headers) {
  const NvList list(headers);
  const int rv =
      nghttp2_submit_response(session_.get(), streamId, list.nv.data(), list.size, nullptr);
  // Until it is sent, the status counts against what the connection holds for its client.
  if (rv == 0) hold(answers_.statusQueued(streamId, headers));
  checkSubmission(streamId, rv);
}

void H2Session::releaseStatus(std::int32_t streamId) {
  if (const auto bytes = answers_.releaseStatus(streamId)) release(*bytes);
}

void H2Session::respond(std::int32_t streamId, std::span<const Field> headers, std::string prefix,
                        AnswerMessage&& body, StaticFields trailers) {
  const auto added = answers_.add(streamId, std::move(prefix), std::move(body), trailers);
  if (!added) return resetStream(streamId, NGHTTP2_INTERNAL_ERROR);  // answered twice: a bug
  const bool wasOverBound = budget_.answersOverBound();
  budget_.holdAnswer(added->held);
  // Crossing the bound starts the time its answers have to show they move.
  if (!wasOverBound && budget_.answersOverBound()) answersMovedAt_ = loop_->now();
  const NvList list(headers);
  const nghttp2_data_provider provider = answerProvider(added->answer);
  const int rv =
      nghttp2_submit_response(session_.get(), streamId, list.nv.data(), list.size, &provider);
  if (rv != 0) dropAnswer(streamId);
  checkSubmission(streamId, rv);
}

// A submission that failed: the stream is reset, or, when the session itself is broken (out of
// memory), the connection closes.
void H2Session::checkSubmission(std::int32_t streamId, int rv) {
  if (rv == 0) return;
  if (nghttp2_is_fatal(rv) != 0) return terminate(std::nullopt);
  resetStream(streamId, NGHTTP2_INTERNAL_ERROR);
}

void H2Session::resetStream(std::int32_t streamId, std::uint32_t errorCode) {
  ledger_.reset(streamId);
  // Fails only without memory (the stream id is never 0).
  if (nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, streamId, errorCode) != 0)
    terminate(std::nullopt);
}

// Only fatal errors come back from the consume calls: the stream id is never 0 and window
// updates are by hand. A stream closed meanwhile is skipped.
void H2Session::creditStream(std::int32_t streamId, std::size_t length) {
  if (nghttp2_session_consume_stream(session_.get(), streamId, length) != 0)
    terminate(std::nullopt);
}

void H2Session::creditConnection(std::size_t length) {
  if (nghttp2_session_consume_connection(session_.get(), length) != 0) terminate(std::nullopt);
}

void H2Session::hold(std::size_t length) {
  budget_.hold(length);
}

void H2Session::release(std::size_t length) {
  budget_.release(length);
  payOwedCredit();
}

void H2Session::payOwedCredit() {
  budget_.payOwedCredit([this](std::int32_t id, std::size_t length) { creditStream(id, length); },
                        [this](std::size_t length) { creditConnection(length); });
}

void H2Session::dropAnswer(std::int32_t streamId) {
  // An answer cut short no longer holds back request data.
  if (const auto memory = answers_.dropAnswer(streamId)) answerGone(*memory);
}

void H2Session::answerGone(std::size_t memory) {
  if (memory == 0) return;
  budget_.answerGone(memory);
  payOwedCredit();
}

int H2Session::onBeginHeaders(std::int32_t streamId, bool request) {
  headerBlockBytes_ = 0;
  turns_.headerBlock();
  ignoringBlock_ = false;
  if (!request) {
    events_.onTrailersBegin(streamId);
    return 0;
  }
  ledger_.opened(streamId);
  if (!budget_.streamOpened(budget_.answersOverBound() &&
                            loop_->now() - answersMovedAt_ < kAnswersMoveWithin)) {
    ignoringBlock_ = true;
    resetStream(streamId, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  events_.onRequestBegin(streamId);
  return 0;
}

int H2Session::onHeader(std::int32_t streamId, bool request, std::string_view name,
                        std::string_view value) {
  // nghttp2 (1.52) does not enforce SETTINGS_MAX_HEADER_LIST_SIZE on what it receives; the count is
  // RFC 9113's: name, value and 32 per field. The failure makes nghttp2 reset the stream and
  // skip the rest of the block.
  headerBlockBytes_ += name.size() + value.size() + 32;
  ++requestProgress_;
  if (headerBlockBytes_ > options_->maxHeaderListSize) {
    if (!ignoringBlock_) events_.onStreamGone(streamId);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (!ignoringBlock_) {
    if (request && name == "content-length") ledger_.lengthField(streamId, value);
    events_.onField(streamId, name, value);
  }
  // Past this turn's share of decoded header bytes or blocks, the other connections go first.
  turns_.headerField(name.size() + value.size());
  if (turns_.spent()) return NGHTTP2_ERR_PAUSE;
  return 0;
}

int H2Session::onFrameRecv(std::uint8_t type, std::uint8_t flags, std::int32_t streamId,
                           const std::uint8_t* pingData) {
  const bool endStream = (flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (type) {
    case NGHTTP2_SETTINGS:
      if ((flags & NGHTTP2_FLAG_ACK) != 0) return 0;
      // nghttp2 itself refuses a first frame other than SETTINGS (nghttp2 1.52).
      deadlines_.handshakeDone();
      // Each one may walk every open stream. Judged by when its bytes were read: input taken in
      // turns waits for the other connections' turns, which the client did not ask for.
      if (!settingsLimit_.take(deadlines_.lastReceived()))
        terminate(NGHTTP2_ENHANCE_YOUR_CALM, "too_many_settings");
      return 0;
    case NGHTTP2_PING:
      if ((flags & NGHTTP2_FLAG_ACK) == 0) onPing(pingData);
      return 0;
    case NGHTTP2_HEADERS:
      if (ignoringBlock_) return 0;
      events_.onHeadersEnd(streamId, endStream);
      if (!ledger_.lengthHolds(streamId, endStream)) lengthBroken(streamId);
      return 0;
    case NGHTTP2_DATA:
      if (!endStream) return 0;
      events_.onDataEnd(streamId);
      if (!ledger_.lengthHolds(streamId, true)) lengthBroken(streamId);
      return 0;
    default:
      return 0;
  }
}

void H2Session::onPing(const std::uint8_t* opaque) {
  const PingVerdict verdict =
      pingPolicy_.onPing(loop_->now(), events_.callsOpen(), std::exchange(sentSincePing_, false));
  // NGHTTP2_ERR_FLOODED: the peer does not read its ACKs.
  if (nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_ACK, opaque) != 0)
    return terminate(std::nullopt);
  if (verdict == PingVerdict::goaway) terminate(NGHTTP2_ENHANCE_YOUR_CALM, "too_many_pings");
}

int H2Session::onDataChunk(std::int32_t streamId, std::string_view data) {
  if (!data.empty()) ++requestProgress_;
  if (ledger_.dataFits(streamId, data.size())) {
    events_.onData(streamId, data);
  } else {
    lengthBroken(streamId);
  }
  switch (budget_.requestData(streamId, data.size())) {
    case ReceiveCredit::Verdict::credit:
      creditStream(streamId, data.size());
      creditConnection(data.size());
      break;
    case ReceiveCredit::Verdict::creditConnection:
      creditConnection(data.size());
      break;
    case ReceiveCredit::Verdict::withhold:
      break;
    case ReceiveCredit::Verdict::refuse:
      creditConnection(data.size());
      events_.onStreamGone(streamId);
      resetStream(streamId, NGHTTP2_REFUSED_STREAM);
      break;
  }
  return 0;
}

int H2Session::onFrameSend(std::uint8_t type, std::uint8_t flags, std::int32_t streamId) {
  switch (type) {
    case NGHTTP2_HEADERS:
      sentSincePing_ = true;
      releaseStatus(streamId);
      // A status that went out while the client was still sending: the stream is reset so that
      // it can be freed (the status must go first, nghttp2 drops frames queued behind a reset;
      // nghttp2 1.52).
      // A stream error found while the status waited is sent now instead.
      if ((flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        if (const auto waiting = ledger_.answerSent(streamId)) {
          resetStream(streamId, *waiting);
        } else if (nghttp2_session_get_stream_remote_close(session_.get(), streamId) == 0) {
          resetStream(streamId, NGHTTP2_NO_ERROR);
        }
      }
      return 0;
    case NGHTTP2_DATA:
      sentSincePing_ = true;
      return 0;
    case NGHTTP2_RST_STREAM:
      ledger_.reset(streamId);  // nghttp2's own resets too
      return 0;
    case NGHTTP2_GOAWAY:
      if (state_ == State::closing) abort();  // the final GOAWAY is out: close
      return 0;
    default:
      return 0;
  }
}

int H2Session::onFrameNotSend(std::uint8_t type, std::int32_t streamId, int error) {
  // A header block nghttp2 could not send (over its size limit, say; nghttp2 1.52) leaves the
  // stream open with nothing to end it: reset it, unless it is already gone.
  if (type == NGHTTP2_HEADERS) {
    if (error != NGHTTP2_ERR_STREAM_CLOSED && error != NGHTTP2_ERR_STREAM_CLOSING &&
        error != NGHTTP2_ERR_SESSION_CLOSING) {
      dropAnswer(streamId);
      releaseStatus(streamId);
      resetStream(streamId, NGHTTP2_INTERNAL_ERROR);
    }
    return 0;
  }
  // Nothing else the server sends can fail on its own; if it does, the connection cannot go on.
  terminate(std::nullopt);
  return 0;
}

int H2Session::onStreamClose(std::int32_t streamId) {
  ledger_.closed(streamId);
  budget_.streamClosed(streamId);
  dropAnswer(streamId);
  releaseStatus(streamId);
  events_.onStreamGone(streamId);
  return 0;
}

}  // namespace rpc
