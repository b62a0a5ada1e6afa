/*
 * Carries one HTTP hop on one libcurl easy handle, from its setup to a single HopOutcome. Create
 * checks the request and sets the options; while the transfer runs, libcurl's callbacks feed
 * header lines and body bytes to the object. The end of the final head picks whether the body is
 * kept, dropped or cut off, and Complete later reads that state to tell an answer from a failure.
 * Complete, Cancel and Fail all end in Finish, which calls the callback at most once. The handle
 * points into the object, to its buffers and lists, so the object must stay put and outlive the
 * transfer.
 */
#include "platform/client/curl_transfer.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <utility>

#include "platform/client/next_hop.h"
#include "platform/text/ascii.h"

namespace platform {

namespace {
constexpr long kNoIdleTimeout = 10L * 365 * 24 * 3600;  // seconds: ten years
}  // namespace

namespace {

// The body of a followed redirect that is read (and dropped) to keep the connection.
constexpr size_t kMaxDroppedRedirectBody = 2048;

std::string_view TrimLineBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Accepts visible ASCII without the separators listed; space, controls, DEL and bytes from 0x80 up
// fail. A colon must not pass, as it would move the split between name and value.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f && c != ':' && c != '(' && c != ')' && c != ',' && c != ';' &&
           c != '"' && c != '/' && c != '[' && c != ']' && c != '?' && c != '=' && c != '{' &&
           c != '}' && c != '\\' && c != '<' && c != '>' && c != '@';
  });
}

bool ValidValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set. A NUL in a value would cut the line short,
  // because Append hands it to libcurl as a C string.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// libcurl as packaged loads its own CA bundle and ignores SSL_CERT_FILE and SSL_CERT_DIR;
// adding OpenSSL's default paths, which honour those variables, lets an operator trust a
// private CA the usual way.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

// The kind of a failure libcurl reports with `result`.
Failure::Kind CurlFailureKind(CURLcode result) {
  using Kind = Failure::Kind;
  switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
      return Kind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::kTimeout;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return Kind::kReset;
    case CURLE_ABORTED_BY_CALLBACK:
      return Kind::kCancelled;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING:
      return Kind::kInvalid;
    // A certificate that does not verify counts as a refusal, while other failures of the TLS
    // handshake are kConnect above.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_HTTP_RETURNED_ERROR:
      return Kind::kRefused;
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_TOO_MANY_REDIRECTS:
      return Kind::kLimit;
    default:
      return Kind::kOther;
  }
}

}  // namespace

Transfer::Transfer(std::uint64_t id, HopDone done, bool body_only_for_200, long body_status)
    : id_(id),
      done_(std::move(done)),
      body_only_for_200_(body_only_for_200),
      body_status_(body_status) {}

Transfer::~Transfer() = default;

std::unique_ptr<Transfer> Transfer::Create(std::uint64_t id, const HopRequest& hop,
                                           const TransferSettings& settings, HopDone done,
                                           Failure* error) {
  std::unique_ptr<Transfer> t(
      new Transfer(id, std::move(done), settings.body_only_for_200, hop.body_status));
  // A transfer that fails here is destroyed without calling its callback, so the caller has to
  // report the error itself.
  if (!t->Configure(hop, settings, error)) return nullptr;
  return t;
}

// Adds a copy of `line` to the list. When libcurl returns null the old list is intact and still
// owned by `list`.
bool Transfer::Append(List* list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list->get(), line.c_str());
  if (grown == nullptr) return false;
  // Growing a non-empty list returns the same head, so a plain reset would free the list just
  // extended; ownership is given up first.
  list->release();
  list->reset(grown);
  return true;
}

bool Transfer::Configure(const HopRequest& hop, const TransferSettings& settings, Failure* error) {
  bool has_content_type = false;
  for (const ClientHeader& h : hop.headers) {
    if (!ValidName(h.name) || !ValidValue(h.value)) {
      *error = platform::Fail(Failure::Kind::kInvalid, "invalid header field \"" + h.name + "\"");
      return false;
    }
    has_content_type = has_content_type || EqualsIgnoreAsciiCase(h.name, "Content-Type");
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    if (!Append(&headers_, line)) {
      *error = platform::Fail(Failure::Kind::kLimit, "out of memory");
      return false;
    }
  }
  // libcurl would add "Accept: */*", and a form Content-Type to a POST without a body.
  bool post = hop.method == "POST";
  // A line with nothing after the colon makes libcurl leave out its own header of that name.
  if (!Append(&headers_, "Accept:") ||
      (post && !has_content_type && !Append(&headers_, "Content-Type:"))) {
    *error = platform::Fail(Failure::Kind::kLimit, "out of memory");
    return false;
  }
  for (const std::string& pin : settings.resolve) {
    if (!Append(&resolve_, pin)) {
      *error = platform::Fail(Failure::Kind::kLimit, "out of memory");
      return false;
    }
  }

  easy_.reset(curl_easy_init());
  if (!easy_) {
    *error = platform::Fail("cannot create a transfer");
    return false;
  }
  CURL* e = easy_.get();
  CURLcode rc = CURLE_OK;
  // The first error sticks and turns the later calls into no-ops, so one test after the last
  // option is enough. curl_easy_setopt is variadic and reads numbers as long, hence the 1L
  // literals and the casts.
  auto set = [&rc, e](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_URL, hop.url.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_USERAGENT, "scopegate");
  // Kept-alive connections have no idle time-out of their own (libcurl drops them after
  // two minutes by default); the upstream closes them when it wants to.
  set(CURLOPT_MAXAGE_CONN, kNoIdleTimeout);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
  // Set explicitly, even when empty, so that libcurl never reads proxy variables itself.
  set(CURLOPT_PROXY, hop.proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_HTTPHEADER, headers_.get());
  if (resolve_) set(CURLOPT_RESOLVE, resolve_.get());
  if (hop.timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(hop.timeout.count()));
  if (settings.connect_timeout.count() > 0) {
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  }
  if (settings.tcp_keepalive.count() > 0) {
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.tcp_keepalive.count()));
    set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.tcp_keepalive.count()));
  }
  if (hop.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (post) {
    // CURLOPT_POSTFIELDS keeps the pointer without copying, so the body must live in this object
    // until the transfer ends. The explicit size lets it contain NUL bytes.
    request_body_ = hop.body;
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body_.size()));
    set(CURLOPT_POSTFIELDS, request_body_.c_str());
  } else if (hop.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  if (rc != CURLE_OK) {
    *error = platform::Fail(Failure::Kind::kInvalid, curl_easy_strerror(rc));
    return false;
  }
  return true;
}

size_t Transfer::OnHeader(char* data, size_t size, size_t count, void* self) {
  return static_cast<Transfer*>(self)->HeaderLine(std::string_view(data, size * count));
}

size_t Transfer::OnBody(char* data, size_t size, size_t count, void* self) {
  return static_cast<Transfer*>(self)->BodyBytes(std::string_view(data, size * count));
}

// Called for each header line, of interim answers and trailers too. Returning the line's size
// accepts it; returning 0 makes libcurl end the transfer with a write error.
size_t Transfer::HeaderLine(std::string_view line) {
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer begins (after an interim 1xx, or the first one).
    status_ = 0;
    headers_done_ = false;
    location_.clear();
    size_t space = line.find(' ');
    // Needs three characters after the space: in "HTTP/1.1 200 OK" the space is at 8 and the code
    // at 9 to 11, so at least 12 characters. A shorter line leaves the status 0, which the blank
    // line below treats like an interim answer, so headers_done_ stays false.
    if (space != std::string_view::npos && line.size() >= space + 4) {
      long code = 0;
      for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return 0;  // not HTTP; libcurl reports the write error
        code = code * 10 + (c - '0');
      }
      status_ = code;
    }
    return line.size();
  }
  if (headers_done_) return line.size();  // trailers
  std::string_view content = TrimLineBlanks(line);
  // The blank line that ends a head is trimmed to nothing. 101 counts as final, while after a 100
  // or 103 the next status line starts over.
  if (content.empty()) {
    if (status_ < 200 && status_ != 101) return line.size();  // interim answer
    headers_done_ = true;
    // Tested before body_only_for_200_, which would otherwise cut the connection of every redirect
    // about to be followed, even one with a short body.
    if (IsFollowedRedirect(status_) && !location_.empty()) {
      mode_ = BodyMode::kDrop;
    } else if (body_only_for_200_ && status_ != body_status_) {
      mode_ = BodyMode::kStop;
      cut_by_us_ = true;
      return 0;  // ends the transfer here; its connection is closed
    } else {
      mode_ = BodyMode::kKeep;
    }
    return line.size();
  }
  size_t colon = content.find(':');
  // The first Location with a value wins; later ones are ignored.
  if (colon != std::string_view::npos && location_.empty() &&
      EqualsIgnoreAsciiCase(content.substr(0, colon), "Location")) {
    location_ = std::string(TrimLineBlanks(content.substr(colon + 1)));
  }
  return line.size();
}

size_t Transfer::BodyBytes(std::string_view bytes) {
  switch (mode_) {
    case BodyMode::kKeep:
      body_.append(bytes);
      return bytes.size();
    case BodyMode::kDrop:
      // Counts inflated bytes, as libcurl decodes gzip before this callback. Pieces of 2000 and 48
      // bytes make 2048 and still pass; one byte more cuts the transfer, and the connection is not
      // reused.
      dropped_ += bytes.size();
      if (dropped_ <= kMaxDroppedRedirectBody) return bytes.size();
      cut_by_us_ = true;
      return 0;
    case BodyMode::kStop:
      break;
  }
  cut_by_us_ = true;
  return 0;
}

Failure Transfer::FailureOf(CURLcode result) const {
  std::string text;
  // libcurl's own message for this transfer is preferred as more specific; the generic text for
  // the code stands in when the buffer is empty.
  if (error_buffer_[0] != '\0') {
    std::string_view buffer(error_buffer_);
    while (!buffer.empty() && (buffer.back() == '\n' || buffer.back() == '\r')) {
      buffer.remove_suffix(1);
    }
    text = buffer;
  } else {
    text = curl_easy_strerror(result);
  }
  return platform::Fail(CurlFailureKind(result), std::move(text));
}

void Transfer::Complete(CURLcode result) {
  HopOutcome o;
  // Once a final head is complete the hop is answered, even if libcurl reports an error
  // afterwards; without one it has failed, even on CURLE_OK.
  if (headers_done_) {
    o.kind = HopOutcome::Kind::kAnswered;
    o.status = status_;
    o.location = std::move(location_);
    if (mode_ == BodyMode::kKeep) o.body = std::move(body_);
    // A cut made by the callbacks also reaches here as an error, and cut_by_us_ keeps it from
    // being reported. With body_only_for_200_ and an expected 200, a 404 thus ends as answered,
    // with status 404, an empty body and no body_error.
    if (result != CURLE_OK && !cut_by_us_) o.body_error = FailureOf(result);
  } else {
    o.kind = HopOutcome::Kind::kFailed;
    o.error = result == CURLE_OK ? platform::Fail("no answer received") : FailureOf(result);
  }
  Finish(std::move(o));
}

void Transfer::Cancel() {
  HopOutcome o;
  o.kind = HopOutcome::Kind::kCancelled;
  Finish(std::move(o));
}

void Transfer::Fail(Failure error) {
  HopOutcome o;
  o.error = std::move(error);
  Finish(std::move(o));
}

void Transfer::Finish(HopOutcome outcome) {
  // Later endings are ignored. The flag is set before the callback runs, so an ending triggered
  // from inside it returns here too.
  if (finished_) return;
  finished_ = true;
  HopDone done = std::move(done_);
  done(std::move(outcome));
}

}  // namespace platform
