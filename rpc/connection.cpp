/*
 * Runs the server side of one HTTP/2 connection on an nghttp2 session and serves unary gRPC calls
 * over it. Bytes given to receive() come back as nghttp2 callbacks, which the on...() methods turn
 * into one Call per stream, kept in calls_ and moved through its phases. A complete request waits
 * in ready_ until nghttp2 has returned, and then its handler runs; answers and refusals meet in
 * finish(), which queues frames that fillOutput() later draws out. unsentAnswerBytes_ and
 * withheldWindow_ tie the two directions together, so request window is granted while answers
 * drain. Once aborted_ is set, nothing more is read or produced.
 */
#include "rpc/connection.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/go_quote.h"
#include "rpc/wire_text.h"

namespace rpc {
namespace {

// Serves both as the mark at which fillOutput() stops and as the ceiling on what consumeMessage()
// reserves up front for a request message.
constexpr std::size_t outputChunk = std::size_t{64} * 1024;
// Frames queued in nghttp2 (headers, RST_STREAM, ACKs) beyond which we stop reading until the
// peer drains them: a client that never reads cannot make us buffer without bound.
constexpr std::size_t maxQueuedFrames = 4096;
// Windows of 1 MiB for a stream and 16 MiB for the connection: sixteen streams can fill theirs
// before the shared one runs out.
constexpr std::int32_t streamWindow = 1 << 20;
constexpr std::int32_t connectionWindow = 16 << 20;
// Answer bytes a connection may hold back (the client has not opened its window for them) before
// it stops granting window for request data; a client that never reads cannot grow memory.
constexpr std::size_t maxUnsentAnswerBytes = std::size_t{16} << 20;

constexpr std::uint32_t codeOf(StatusCode code) {
  return static_cast<std::uint32_t>(code);
}

// The pointer is the `this` that start() gave to the session. The connection owns the session, so
// it is alive whenever a callback runs.
Connection& self(void* userData) {
  return *static_cast<Connection*>(userData);
}

std::string_view view(const std::uint8_t* data, std::size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

// The category tells the block that opens a stream from a later one on the same stream, which
// onBeginHeaders() takes as trailers.
int beginHeadersCb(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  return self(user).onBeginHeaders(frame->hd.stream_id, frame->headers.cat == NGHTTP2_HCAT_REQUEST);
}

int headerCb(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
             std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
             std::uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  return self(user).onHeader(frame->hd.stream_id, view(name, nameLength), view(value, valueLength));
}

// The frame is a union, so the ping member may be read for PING frames alone; other types pass
// null and onFrameRecv() does not touch it for them.
int frameRecvCb(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return self(user).onFrameRecv(frame->hd.type, frame->hd.flags, frame->hd.stream_id,
                                frame->hd.type == NGHTTP2_PING ? frame->ping.opaque_data : nullptr);
}

int dataChunkCb(nghttp2_session*, std::uint8_t, std::int32_t streamId, const std::uint8_t* data,
                std::size_t length, void* user) {
  return self(user).onDataChunk(streamId, view(data, length));
}

int streamCloseCb(nghttp2_session*, std::int32_t streamId, std::uint32_t, void* user) {
  return self(user).onStreamClose(streamId);
}

int frameSendCb(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return self(user).onFrameSend(frame->hd.type, frame->hd.flags, frame->hd.stream_id);
}

// nghttp2 calls this from inside nghttp2_session_mem_send() when it is about to build a DATA
// frame, so answer bytes are pulled at the pace of the peer's windows.
ssize_t answerReadCb(nghttp2_session*, std::int32_t streamId, std::uint8_t* buf, std::size_t length,
                     std::uint32_t* dataFlags, nghttp2_data_source*, void* user) {
  return self(user).readAnswer(streamId, buf, length, dataFlags);
}

nghttp2_nv field(std::string_view name, std::string_view value) {
  // nghttp2 copies names and values on submission.
  return {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
          const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
          name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

// These fields describe a single HTTP/1.1 connection, and HTTP/2 forbids them in a request.
bool isConnectionSpecific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

// The leading colon of a pseudo-field is taken off before the character check, and a colon on its
// own is refused. Whether the pseudo-field is a known one is decided in onHeader().
bool validName(std::string_view name) {
  if (name.empty()) return false;
  // HTTP/2 field names are lower case.
  for (const char c : name)
    if (c >= 'A' && c <= 'Z') return false;
  const auto* data = reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data()));
  if (name.front() == ':')
    return name.size() > 1 && nghttp2_check_header_name(data + 1, name.size() - 1);
  return nghttp2_check_header_name(data, name.size()) != 0;
}

bool validValue(std::string_view value) {
  const auto* data = reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data()));
  return nghttp2_check_header_value(data, value.size()) != 0;
}

// "application/grpc" alone or with a "+suffix"; the answer carries the same type.
bool isGrpcContentType(std::string_view type) {
  // "application/grpc" and "application/grpc+proto" pass; "application/grpc-web" does not, its
  // next character being '-'. That character is read after the prefix has matched and the sizes
  // differ, so the index is in range.
  constexpr std::string_view base = "application/grpc";
  if (type.substr(0, base.size()) != base) return false;
  return type.size() == base.size() || type[base.size()] == '+';
}

}  // namespace

// Returns null when the session cannot be set up. The object has to be held by a shared_ptr,
// because onBeginHeaders() hands weak_from_this() to each new call.
std::shared_ptr<Connection> Connection::create(std::shared_ptr<const MethodTable> methods,
                                               const ServerOptions& options,
                                               std::shared_ptr<const LoopHooks> hooks) {
  std::shared_ptr<Connection> connection(
      new Connection(std::move(methods), options, std::move(hooks)));
  if (!connection->start()) return nullptr;
  return connection;
}

// The clock is read through the member hooks_, the parameter having been moved from. Members are
// initialised in declaration order, so hooks_ must be declared before acceptedAt_, and acceptedAt_
// before lastReceived_.
Connection::Connection(std::shared_ptr<const MethodTable> methods, const ServerOptions& options,
                       std::shared_ptr<const LoopHooks> hooks)
    : methods_(std::move(methods)),
      options_(options),
      hooks_(std::move(hooks)),
      session_(nullptr, nghttp2_session_del),
      acceptedAt_(hooks_->now()),
      lastReceived_(acceptedAt_) {}

Connection::~Connection() {
  // The session goes first: it must not outlive the calls its data sources point into.
  session_.reset();
}

// Sets up the session and queues the server's first frames, SETTINGS and the connection's
// WINDOW_UPDATE; they leave with the first fillOutput(). On false the object is unusable, and
// create() drops it.
bool Connection::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, beginHeadersCb);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, headerCb);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, frameRecvCb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, dataChunkCb);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, streamCloseCb);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, frameSendCb);

  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // Every PING passes the ping policy before it is acknowledged.
  nghttp2_option_set_no_auto_ping_ack(option, 1);
  // The call layer validates the request header block itself, so that a malformed path reaches
  // its gRPC refusal instead of a stream reset.
  nghttp2_option_set_no_http_messaging(option, 1);
  // A 16 MiB header list in 16 KiB frames, with room to spare.
  nghttp2_option_set_max_continuations(option, 2 * (options_.maxHeaderListSize / 16384) + 8);
  // Flood limits, spelled out: queued SETTINGS/PING ACKs, SETTINGS entries, rapid reset.
  nghttp2_option_set_max_outbound_ack(option, 1000);
  nghttp2_option_set_max_settings(option, 32);
  nghttp2_option_set_stream_reset_rate_limit(option, 1000, 33);
  // Closed streams are kept only for priorities, which nothing here uses; with no limit on
  // concurrent streams they would pile up for the life of the connection.
  nghttp2_option_set_no_closed_streams(option, 1);
  // Request data is acknowledged by hand, so that window is granted only while answers drain.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_session* session = nullptr;
  const int rv = nghttp2_session_server_new2(&session, callbacks, this, option);
  // The session keeps its own copies of the options and callbacks, so both are freed here before
  // the result is looked at, which covers success and failure alike.
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return false;
  session_.reset(session);

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, options_.maxHeaderListSize},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, streamWindow},
  };
  if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0)
    return false;
  // Stream 0 stands for the connection. SETTINGS_INITIAL_WINDOW_SIZE affects streams alone, so
  // without this call the connection window would stay at HTTP/2's default of 65,535 bytes and
  // hold back the larger stream windows.
  return nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, connectionWindow) ==
         0;
}

// Runs the callbacks for these bytes and then the handlers of requests they completed, all before
// returning. Whatever the bytes are, they show that the peer is alive, so they settle an
// outstanding keepalive ping as well as restarting the idle period.
void Connection::receive(std::string_view bytes) {
  if (aborted_ || closing_ || bytes.empty()) return;
  lastReceived_ = hooks_->now();
  keepalivePending_ = false;
  // While this is set, finish() does not call the output listener. The caller of receive()
  // therefore has to collect the output itself afterwards.
  inReceive_ = true;
  // No callback here asks nghttp2 to pause, so a non-negative result means the whole input was
  // taken, and the count need not be compared.
  const auto rv = nghttp2_session_mem_recv(
      session_.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (rv < 0) aborted_ = true;  // bad preface, flood, or out of memory: nothing more to say
  // Handlers run after nghttp2 has returned, not from within its callbacks. After an abort this
  // call just empties the queue.
  dispatchReady();
  inReceive_ = false;
}

// Takes the queue into a local first, so a change to ready_ while a handler runs cannot disturb
// the loop. The clear() is needed because a moved-from vector has no guaranteed content.
void Connection::dispatchReady() {
  auto ready = std::move(ready_);
  ready_.clear();
  for (auto& call : ready) {
    // Later bytes of the same receive() may have closed the stream, for instance a RST_STREAM
    // right behind the request, and an earlier handler's effects may count too. Hence the state is
    // checked again just before the handler runs.
    if (aborted_ || call->phase != Call::Phase::ready || findCall(call->streamId) != call.get())
      continue;
    // Set before the handler is called: set afterwards, it would overwrite the phase finish()
    // leaves if the outcome arrives during the call.
    call->phase = Call::Phase::running;
    // The request bytes belong to this local, so they last until the handler returns, even if the
    // call is finished or its stream closed meanwhile. A handler that works on later must not keep
    // views into them.
    const std::string message = std::move(call->message);
    call->message = {};
    (*call->handler)(message, Responder(call));
  }
}

// Appends frames until `out` holds at least 64 KiB or nothing can be sent. The mark is soft, since
// a piece is appended whole: with 60 KiB present and a 16 KiB piece next, `out` ends at 76 KiB.
// Bytes already in `out` on entry count too. aborted_ is tested again on each round because
// callbacks run by nghttp2 can set it, as onFrameSend() does.
void Connection::fillOutput(std::string& out) {
  while (!aborted_ && out.size() < outputChunk) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) {
      aborted_ = true;
      break;
    }
    if (n == 0) break;
    // The data belongs to nghttp2 and is valid until its next send call, so it is copied out at
    // once.
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
}

// False while the connection is being closed, when receive() would ignore the bytes anyway, and
// while too many frames are queued. The second state ends as fillOutput() drains them, so the
// caller must ask again after sending.
bool Connection::wantsRead() const {
  return !aborted_ && !closing_ && nghttp2_session_want_read(session_.get()) != 0 &&
         nghttp2_session_get_outbound_queue_size(session_.get()) < maxQueuedFrames;
}

// After shutdown() this turns true once the GOAWAY is out, the open streams have ended and nothing
// waits to be sent. It can also be true while the caller still holds bytes from the last
// fillOutput(), which are not counted here.
bool Connection::finished() const {
  return aborted_ || (nghttp2_session_want_read(session_.get()) == 0 &&
                      nghttp2_session_want_write(session_.get()) == 0);
}

// The moment at which onTimer() next has something to do. It moves with received data and with the
// pings sent, so it must be asked for again after receive(), fillOutput() and onTimer().
std::optional<TimePoint> Connection::nextDeadline() const {
  if (aborted_) return std::nullopt;
  if (closing_) return closeBy_;
  TimePoint deadline = keepalivePending_ ? keepaliveSentAt_ + options_.keepaliveTimeout
                                         : lastReceived_ + options_.keepaliveTime;
  // Until the client's SETTINGS arrive, the earlier limit counts: accepted at 0 s with a 10 s
  // handshake limit and a 60 s keepalive time, the deadline is 10 s.
  if (!handshakeDone_) deadline = std::min(deadline, acceptedAt_ + options_.handshakeTimeout);
  return deadline;
}

// Every action compares the clock with its own limit, so being called too early does no harm. A
// ping queued here is not announced to the output listener; the caller has to follow with
// fillOutput().
void Connection::onTimer() {
  if (aborted_) return;
  const TimePoint now = hooks_->now();
  if (closing_) {
    if (now >= closeBy_) aborted_ = true;
    return;
  }
  if (!handshakeDone_ && now >= acceptedAt_ + options_.handshakeTimeout) {
    aborted_ = true;
    return;
  }
  // One keepalive ping is outstanding at a time: until bytes arrive or the timeout passes, no
  // second one is sent.
  if (keepalivePending_) {
    if (now >= keepaliveSentAt_ + options_.keepaliveTimeout) aborted_ = true;
    return;
  }
  if (now >= lastReceived_ + options_.keepaliveTime) {
    // The payload carries nothing, because the reply is not matched against it: receive() clears
    // keepalivePending_ on whatever bytes come in.
    std::uint8_t opaque[8] = {};
    if (nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, opaque) != 0) {
      aborted_ = true;
      return;
    }
    keepalivePending_ = true;
    keepaliveSentAt_ = now;
  }
}

// Announces the last stream that will be served and lets open calls run to their end. closing_
// stays false, which is what keeps receive() working and stops onFrameSend() from aborting when
// this GOAWAY goes out. Repeated calls do nothing, and the caller must follow with fillOutput().
void Connection::shutdown() {
  if (shuttingDown_ || aborted_ || closing_) return;
  shuttingDown_ = true;
  if (nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session_.get()),
                            NGHTTP2_NO_ERROR, nullptr, 0) != 0)
    aborted_ = true;
}

// Null once the stream has closed. The pointer is borrowed from calls_ and may dangle after
// onStreamClose(), so it must not be stored.
Call* Connection::findCall(std::int32_t streamId) {
  const auto found = calls_.find(streamId);
  return found == calls_.end() ? nullptr : found->second.get();
}

// The call gets a weak reference to the connection, as the connection already owns the call and a
// strong one would form a cycle. Trailers are a header list of their own, so their size is counted
// from zero.
int Connection::onBeginHeaders(std::int32_t streamId, bool request) {
  if (request) {
    calls_[streamId] = std::make_shared<Call>(weak_from_this(), hooks_, streamId);
    return 0;
  }
  if (Call* call = findCall(streamId)) {
    call->inTrailers = true;
    call->headerListSize = 0;
  }
  return 0;
}

// Records what the call layer needs from one field. A malformed field is just noted here and 0
// returned; the stream is reset when the block is complete, in examineHeaders() for a request or
// in onFrameRecv() for trailers.
int Connection::onHeader(std::int32_t streamId, std::string_view name, std::string_view value) {
  Call* call = findCall(streamId);
  if (call == nullptr) return 0;
  // nghttp2 does not enforce SETTINGS_MAX_HEADER_LIST_SIZE on what it receives; the count is
  // RFC 9113's: name, value and 32 per field. Failing here resets the stream.
  call->headerListSize += name.size() + value.size() + 32;
  // ":method: POST" counts 7 + 4 + 32 = 43. The size is tested before the malformed flag, so the
  // limit also holds for the rest of a block already found malformed.
  if (call->headerListSize > options_.maxHeaderListSize) {
    call->phase = Call::Phase::discarded;
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (call->malformed) return 0;
  if (!validName(name) || !validValue(value)) {
    call->malformed = true;
    return 0;
  }
  // Trailers are checked for form, but their values are not kept.
  if (call->inTrailers) {
    if (name.front() == ':') call->malformed = true;
    return 0;
  }
  if (name.front() == ':') {
    // Pseudo-fields come first, each at most once, and only the four of a request.
    bool* seen = nullptr;
    // Fields whose value is needed get a slot; for :scheme and :authority it is enough to know
    // that they came.
    std::string* slot = nullptr;
    if (name == ":method") {
      seen = &call->hasMethod;
      slot = &call->method;
    } else if (name == ":path") {
      seen = &call->hasPath;
      slot = &call->path;
    } else if (name == ":scheme") {
      seen = &call->hasScheme;
    } else if (name == ":authority") {
      seen = &call->hasAuthority;
    }
    // Covers three cases: an unknown pseudo-field, a repeated one, and one that follows a regular
    // field.
    if (seen == nullptr || *seen || call->sawRegularField) {
      call->malformed = true;
      return 0;
    }
    *seen = true;
    // The view points into memory that nghttp2 owns during the callback, so the value is copied.
    if (slot != nullptr) slot->assign(value);
    return 0;
  }
  call->sawRegularField = true;
  if (isConnectionSpecific(name) || (name == "te" && value != "trailers")) {
    call->malformed = true;
  } else if (name == "content-type") {
    call->contentType.assign(value);
  } else if (name == "grpc-timeout") {
    // A separate flag, so that a timeout field with an empty value still reaches the parser
    // instead of passing for an absent one. If one of these fields is repeated, its last value
    // stays.
    call->hasTimeout = true;
    call->timeout.assign(value);
  } else if (name == "grpc-encoding") {
    call->encoding.assign(value);
  }
  return 0;
}

// Called once a frame is complete: for HEADERS after all its fields went through onHeader(), for
// DATA after its bytes went through onDataChunk(). This order lets the end of the stream be judged
// here.
int Connection::onFrameRecv(std::uint8_t type, std::uint8_t flags, std::int32_t streamId,
                            const std::uint8_t* pingData) {
  const bool endStream = (flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (type) {
    case NGHTTP2_SETTINGS:
      // nghttp2 itself refuses a first frame other than SETTINGS.
      handshakeDone_ = true;
      return 0;
    case NGHTTP2_PING:
      // An ACK needs no handling, as receive() has already cleared the pending keepalive.
      if ((flags & NGHTTP2_FLAG_ACK) == 0) onPing(pingData);
      return 0;
    case NGHTTP2_HEADERS: {
      Call* call = findCall(streamId);
      if (call == nullptr || call->phase == Call::Phase::discarded) return 0;
      // A request block is examined in full. Trailers must be well formed and end the stream, and
      // then they complete the request as END_STREAM on a DATA frame would.
      if (!call->inTrailers) {
        examineHeaders(*call, endStream);
      } else if (call->malformed || !endStream) {
        resetStream(*call, NGHTTP2_PROTOCOL_ERROR);
      } else {
        endOfRequest(*call);
      }
      return 0;
    }
    case NGHTTP2_DATA:
      if (Call* call = findCall(streamId); call != nullptr && endStream) endOfRequest(*call);
      return 0;
    default:
      return 0;
  }
}

// Counts pings that come too soon after the previous one. Four quick pings with no HEADERS or DATA
// sent between them give strikes 0, 1, 2, 3, and the fourth ends the connection. A frame of either
// kind sent in between clears the strikes and exempts the next ping; a well-spaced ping leaves the
// count as it is.
void Connection::onPing(const std::uint8_t* opaque) {
  const TimePoint now = hooks_->now();
  if (sentSincePing_) {
    pingStrikes_ = 0;
  } else if (seenPing_) {
    const auto minInterval =
        calls_.empty() ? options_.minPingIntervalWithoutCall : options_.minPingIntervalWithCall;
    if (now - lastPingAt_ < minInterval) ++pingStrikes_;
  }
  sentSincePing_ = false;
  seenPing_ = true;
  lastPingAt_ = now;
  if (nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_ACK, opaque) != 0) {
    aborted_ = true;  // NGHTTP2_ERR_FLOODED: the peer does not read its ACKs
    return;
  }
  if (pingStrikes_ >= 3) {
    static constexpr std::string_view debug = "too_many_pings";
    if (nghttp2_submit_goaway(
            session_.get(), NGHTTP2_FLAG_NONE,
            nghttp2_session_get_last_proc_stream_id(session_.get()), NGHTTP2_ENHANCE_YOUR_CALM,
            reinterpret_cast<const std::uint8_t*>(debug.data()), debug.size()) != 0) {
      aborted_ = true;
      return;
    }
    // From here receive() ignores input, and the sending of the GOAWAY becomes the abort in
    // onFrameSend().
    closing_ = true;
    // A peer that does not read would hold the GOAWAY back for ever.
    closeBy_ = now + options_.keepaliveTimeout;
  }
}

// Decides once per stream whether the request may go on: it leaves the call in phase message with
// a handler set, or reset, or already answered. The first check that fails picks the status, so
// their order is visible to clients.
void Connection::examineHeaders(Call& call, bool endStream) {
  // Breaches of HTTP/2 itself make the request malformed: the stream is reset.
  if (call.malformed || !call.hasMethod || !call.hasPath || !call.hasScheme) {
    resetStream(call, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  // Breaches of the gRPC protocol's own rules are answered with an HTTP status that other
  // HTTP/2 clients understand, and a gRPC status for gRPC clients.
  if (!isGrpcContentType(call.contentType)) {
    refuse(call, codeOf(StatusCode::INTERNAL),
           "invalid gRPC request content-type " + base::quoted(call.contentType), 415);
    return;
  }
  // Kept from here on so that finish() echoes the client's type, such as "application/grpc+proto".
  // Refusals before this point fall back to plain "application/grpc".
  call.answerContentType = call.contentType;
  if (call.method != "POST") {
    refuse(call, codeOf(StatusCode::INTERNAL),
           "invalid gRPC request method " + base::quoted(call.method), 405);
    return;
  }
  std::optional<std::chrono::nanoseconds> timeout;
  if (call.hasTimeout) {
    timeout = parseGrpcTimeout(call.timeout);
    if (!timeout) {
      refuse(call, codeOf(StatusCode::INTERNAL),
             "malformed grpc-timeout: " + base::quoted(call.timeout), 400);
      return;
    }
  }

  // 1. The deadline.
  if (timeout && *timeout <= std::chrono::nanoseconds::zero()) {
    refuse(call, codeOf(StatusCode::DEADLINE_EXCEEDED), "context deadline exceeded");
    return;
  }
  // 2. The path: "/service/method", split at the last '/'.
  const std::string_view path = call.path;
  // For "/pkg.Svc/Get" the last slash is at 8, giving service "pkg.Svc" and method "Get"; "/a/b/c"
  // gives "a/b" and "c". "/Get" is refused because its last slash is the first character, where
  // `slash - 1` below would wrap around.
  const auto slash = path.rfind('/');
  if (path.empty() || path.front() != '/' || slash == 0) {
    refuse(call, codeOf(StatusCode::UNIMPLEMENTED), "malformed method name: " + base::quoted(path));
    return;
  }
  // Both views point into call.path, so they must not be used once it is cleared below.
  const std::string_view service = path.substr(1, slash - 1);
  const std::string_view method = path.substr(slash + 1);
  // 3. The method table.
  const auto lookup = methods_->find(service, method);
  if (!lookup.serviceFound) {
    refuse(call, codeOf(StatusCode::UNIMPLEMENTED), "unknown service " + std::string(service));
    return;
  }
  if (lookup.handler == nullptr) {
    refuse(call, codeOf(StatusCode::UNIMPLEMENTED),
           "unknown method " + std::string(method) + " for service " + std::string(service));
    return;
  }
  // 4. No decompressor exists.
  if (!call.encoding.empty() && call.encoding != "identity") {
    refuse(call, codeOf(StatusCode::UNIMPLEMENTED),
           "grpc: Decompressor is not installed for grpc-encoding " + base::quoted(call.encoding));
    return;
  }
  call.handler = lookup.handler;
  // This phase is what lets onDataChunk() deliver bytes. For a call that was refused or reset, the
  // body is dropped.
  call.phase = Call::Phase::message;
  // The header block has served its purpose.
  call.method = {};
  call.path = {};
  call.contentType = {};
  call.timeout = {};
  call.encoding = {};
  // A stream that ends with its headers has no message, so this leads to the "received no request
  // message" refusal.
  if (endStream) endOfRequest(call);
}

// Window is accounted for even when the call is gone or its bytes are dropped; otherwise the
// connection's window would shrink for good. consumeMessage() takes its view by value, so
// data.size() is still the whole chunk afterwards.
int Connection::onDataChunk(std::int32_t streamId, std::string_view data) {
  Call* call = findCall(streamId);
  if (call != nullptr && call->phase == Call::Phase::message) consumeMessage(*call, data);
  if (unsentAnswerBytes_ > maxUnsentAnswerBytes) {
    withheldWindow_.emplace_back(streamId, data.size());
  } else {
    nghttp2_session_consume(session_.get(), streamId, data.size());
  }
  return 0;
}

// Takes off bytes that nghttp2 has fetched or that died with their stream, and releases all
// withheld window once the total is back within the limit. With one 17 MiB answer pending, that
// happens after 1 MiB and the five prefix bytes have gone.
void Connection::answerBytesSent(std::size_t count) {
  unsentAnswerBytes_ -= count;
  if (unsentAnswerBytes_ > maxUnsentAnswerBytes || withheldWindow_.empty()) return;
  // For a stream closed meanwhile this still returns the bytes to the connection's window.
  for (const auto& [streamId, length] : withheldWindow_)
    nghttp2_session_consume(session_.get(), streamId, length);
  withheldWindow_.clear();
}

// 5. The message: a five-byte prefix (flag, big-endian length), then the message itself. An
// oversized length is refused from the prefix, before any of the message is read.
void Connection::consumeMessage(Call& call, std::string_view data) {
  // DATA chunks need not line up with the prefix or the message, so progress is kept in the call.
  // Given 3 bytes and then 4, the first chunk leaves prefixLength at 3; the second completes the
  // prefix with 2 bytes and the loop goes round for the other 2. A refusal changes the phase and
  // ends the loop.
  while (!data.empty() && call.phase == Call::Phase::message) {
    // Reached while data is left, so one byte beyond the complete message is enough to count as a
    // second one.
    if (call.messageComplete) {
      refuse(call, codeOf(StatusCode::INTERNAL),
             "grpc: received more than one request message for a unary call");
      return;
    }
    if (call.prefixLength < call.prefix.size()) {
      const std::size_t take = std::min(call.prefix.size() - call.prefixLength, data.size());
      std::memcpy(call.prefix.data() + call.prefixLength, data.data(), take);
      call.prefixLength += take;
      data.remove_prefix(take);
      if (call.prefixLength < call.prefix.size()) return;
      // Prefix bytes 0, 0, 0, 1, 44 mean flag 0 and a length of 1 * 256 + 44 = 300.
      call.messageLength = (std::uint32_t{call.prefix[1]} << 24) |
                           (std::uint32_t{call.prefix[2]} << 16) |
                           (std::uint32_t{call.prefix[3]} << 8) | std::uint32_t{call.prefix[4]};
      if (call.messageLength > options_.maxReceiveMessageSize) {
        refuse(call, codeOf(StatusCode::RESOURCE_EXHAUSTED),
               "grpc: received message larger than max (" + std::to_string(call.messageLength) +
                   " vs. " + std::to_string(options_.maxReceiveMessageSize) + ")");
        return;
      }
      // Grown as the bytes come: a prefix alone does not make us allocate its length.
      call.message.reserve(std::min<std::size_t>(call.messageLength, outputChunk));
    } else {
      const std::size_t take = std::min(call.messageLength - call.message.size(), data.size());
      call.message.append(data.substr(0, take));
      data.remove_prefix(take);
    }
    // An empty message passes this test right after its prefix, needing no further data.
    if (call.message.size() < call.messageLength) continue;
    call.messageComplete = true;
    // The flag is judged after the message is complete, so an oversized length is reported in
    // preference to a bad flag.
    const unsigned flag = call.prefix[0];
    if (flag == 1) {
      refuse(call, codeOf(StatusCode::INTERNAL),
             "grpc: compressed flag set with identity or empty encoding");
      return;
    }
    if (flag != 0) {
      refuse(call, codeOf(StatusCode::INTERNAL),
             "grpc: received unexpected payload format " + std::to_string(flag));
      return;
    }
  }
}

// Calls already refused or reset also reach this point when their stream ends; the phase test
// leaves them alone.
void Connection::endOfRequest(Call& call) {
  if (call.phase != Call::Phase::message) return;
  if (!call.messageComplete) {
    refuse(call, codeOf(StatusCode::INTERNAL),
           call.prefixLength == 0 ? "grpc: received no request message for a unary call"
                                  : "grpc: received an incomplete request message");
    return;
  }
  call.phase = Call::Phase::ready;
  // The queue shares ownership, so the call outlives a stream that closes before dispatchReady()
  // gets to it.
  ready_.push_back(calls_[call.streamId]);
}

void Connection::refuse(Call& call, std::uint32_t code, std::string message, int httpStatus) {
  finish(call, Outcome::status(code, std::move(message), httpStatus));
}

// The phase changes first, so that no later outcome is answered on this stream. The entry in
// calls_ stays until onStreamClose().
void Connection::resetStream(Call& call, std::uint32_t errorCode) {
  call.phase = Call::Phase::discarded;
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, call.streamId, errorCode);
}

// The one place where a call is answered, for refusals and handler outcomes alike. The first
// outcome wins: later ones, and those for a stream that is gone, are dropped without notice.
void Connection::finish(Call& call, Outcome outcome) {
  if (aborted_ || call.phase == Call::Phase::answered || call.phase == Call::Phase::discarded ||
      findCall(call.streamId) != &call)
    return;
  call.phase = Call::Phase::answered;
  call.message = {};

  // The replacement is built in full before it is assigned, so its text can still read the size of
  // the old body.
  if (outcome.body && outcome.body->size() > options_.maxSendMessageSize) {
    outcome = Outcome::status(codeOf(StatusCode::RESOURCE_EXHAUSTED),
                              "grpc: trying to send message larger than max (" +
                                  std::to_string(outcome.body->size()) + " vs. " +
                                  std::to_string(options_.maxSendMessageSize) + ")");
  }
  const std::string status = std::to_string(outcome.httpStatus);
  const std::string_view contentType = call.answerContentType.empty()
                                           ? std::string_view("application/grpc")
                                           : std::string_view(call.answerContentType);
  int rv = 0;
  if (outcome.body) {
    // The prefix has four bytes for the length, so maxSendMessageSize must not allow 4 GiB or
    // more. A body of 300 bytes gives 0, 0, 0, 1, 44.
    const auto length = static_cast<std::uint32_t>(outcome.body->size());
    call.answerPrefix = {'\0', static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                         static_cast<char>(length >> 8), static_cast<char>(length)};
    call.answer = std::move(*outcome.body);
    outcome.body.reset();
    call.answerQueued = true;
    // Counts the prefix as well. readAnswer() and onStreamClose() must together take off exactly
    // this sum, or request window would be withheld wrongly.
    unsentAnswerBytes_ += call.answerSize();
    const nghttp2_nv headers[] = {field(":status", status), field("content-type", contentType)};
    nghttp2_data_provider provider{};
    // nghttp2 asks for the body later, so it has to live in the call and not in `outcome`. The
    // provider's source pointer stays unset, as readAnswer() finds the call by stream id.
    provider.read_callback = answerReadCb;
    rv = nghttp2_submit_response(session_.get(), call.streamId, headers, std::size(headers),
                                 &provider);
  } else {
    // Trailers-only: one header block that ends the stream.
    const std::string code = std::to_string(outcome.code);
    const std::string message = percentEncode(outcome.message);
    const nghttp2_nv fields[] = {field(":status", status), field("content-type", contentType),
                                 field("grpc-status", code), field("grpc-message", message)};
    // An empty grpc-message is left out by passing a count of 3, which works because it is the
    // last field of the array.
    rv = nghttp2_submit_response(session_.get(), call.streamId, fields, message.empty() ? 3 : 4,
                                 nullptr);
  }
  if (rv != 0) return;
  // The peer is still sending: once the status is out, the stream is reset so that it can be
  // freed (the status must go first, nghttp2 drops frames queued behind a reset).
  call.resetAfterStatus =
      nghttp2_session_get_stream_remote_close(session_.get(), call.streamId) == 0;
  // Outcomes that arrive outside receive() have nobody about to collect output, so the listener is
  // told.
  if (!inReceive_ && outputListener_) outputListener_();
}

// Fills one DATA frame from the prefix and message as if they were one string. With a 10-byte
// message and room for 8, the first call copies 5 prefix bytes and 3 of the message; the next
// starts at 8, which is message offset 3, and copies the last 7.
long Connection::readAnswer(std::int32_t streamId, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* dataFlags) {
  Call* call = findCall(streamId);
  if (call == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t total = call->answerSize();
  const std::size_t take = std::min(length, total - call->answerSent);
  for (std::size_t copied = 0; copied < take;) {
    const std::size_t at = call->answerSent + copied;
    const std::string_view source =
        at < call->answerPrefix.size()
            ? std::string_view(call->answerPrefix.data() + at, call->answerPrefix.size() - at)
            : std::string_view(call->answer).substr(at - call->answerPrefix.size());
    const std::size_t piece = std::min(take - copied, source.size());
    std::memcpy(buf + copied, source.data(), piece);
    copied += piece;
  }
  call->answerSent += take;
  answerBytesSent(take);
  // The data ends here but the stream does not: the OK status still follows in the trailers, and
  // these carry END_STREAM.
  if (call->answerSent == total) {
    *dataFlags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    // Cleared so that onStreamClose() does not take the same bytes off unsentAnswerBytes_ again.
    call->answerQueued = false;
    call->answer = {};
    call->answerSent = 0;
    const nghttp2_nv trailers[] = {field("grpc-status", "0")};
    if (nghttp2_submit_trailer(session_.get(), streamId, trailers, std::size(trailers)) != 0)
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return static_cast<long>(take);
}

// HEADERS and DATA sent to the peer excuse its next ping, see onPing().
int Connection::onFrameSend(std::uint8_t type, std::uint8_t flags, std::int32_t streamId) {
  switch (type) {
    case NGHTTP2_HEADERS:
      sentSincePing_ = true;
      // A header block with END_STREAM carries the final status, in either form of answer. The
      // client may have finished sending since finish() looked, so its side is checked again
      // before the reset is queued.
      if ((flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        Call* call = findCall(streamId);
        if (call != nullptr && call->resetAfterStatus &&
            nghttp2_session_get_stream_remote_close(session_.get(), streamId) == 0)
          nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, streamId, NGHTTP2_NO_ERROR);
      }
      return 0;
    case NGHTTP2_DATA:
      sentSincePing_ = true;
      return 0;
    case NGHTTP2_GOAWAY:
      if (closing_) aborted_ = true;  // the ping policy's GOAWAY is out: close
      return 0;
    default:
      return 0;
  }
}

// The call itself may live on in ready_ or through a Responder. Marking it discarded makes
// dispatchReady() and finish() ignore it, and this must come before the erase, which may destroy
// it.
int Connection::onStreamClose(std::int32_t streamId) {
  // Whatever the call still had pending (a handler not yet run, a Responder elsewhere) is dropped.
  const auto found = calls_.find(streamId);
  if (found != calls_.end()) {
    Call& call = *found->second;
    // An answer cut short no longer holds back request data.
    if (call.answerQueued) answerBytesSent(call.answerSize() - call.answerSent);
    call.phase = Call::Phase::discarded;
    calls_.erase(found);
  }
  return 0;
}

}  // namespace rpc
