/*
 * Reads a request's body at most once and makes its form on demand. ReadForm suspends only when
 * TryReadForm cannot tell the outcome yet; both record it through Settle in `read_`, which later
 * calls return.
 */
#include "cmd/scopegate/api.h"

#include "platform/codec/form.h"

namespace scopegate {

namespace http = boost::beast::http;

boost::asio::awaitable<platform::Result<void>> ApiRequest::ReadForm() {
  if (std::optional<platform::Result<void>> now = TryReadForm()) co_return *now;
  const boost::system::result<std::string_view> body = co_await ctx_.ReadBody();
  Settle(body);
  co_return *read_;
}

std::optional<platform::Result<void>> ApiRequest::TryReadForm() {
  if (!read_) {
    std::optional<boost::system::result<std::string_view>> body = ctx_.TryReadBody();
    if (!body) return std::nullopt;
    Settle(*body);
  }
  return read_;
}

void ApiRequest::Settle(const boost::system::result<std::string_view>& body) {
  if (!body) {
    read_ = platform::Result<void>(
        platform::Fail(platform::Failure::Kind::kInvalid, body.error().message()));
  } else {
    read_ = platform::Result<void>();
    form_.reset();  // made again, now with the body
  }
}

const platform::Values& ApiRequest::Form() {
  if (!form_) {
    form_ = platform::ReadForm(req_.method_string(), content_type(), req_.body(), ctx_.raw_query());
  }
  return *form_;
}

std::string_view ApiRequest::content_type() {
  // A missing header is stored as an empty view, which differs from an unset optional, so it is
  // not searched for again.
  if (!content_type_) {
    auto it = req_.find(http::field::content_type);
    content_type_ = it == req_.end() ? std::string_view() : std::string_view(it->value());
  }
  return *content_type_;
}

platform::Values ApiRequest::TakeForm() {
  Form();
  platform::Values form = std::move(*form_);
  // A moved-from optional still holds a value: without the reset, Form() would return what the
  // move left behind.
  form_.reset();
  return form;
}

std::string_view ApiRequest::FormValue(std::string_view name) {
  // The view returned points into `form_`, so it must not be kept across TakeForm or a successful
  // Settle.
  const std::string* v = platform::FirstValue(Form(), name);
  return v ? std::string_view(*v) : std::string_view();
}

}  // namespace scopegate
