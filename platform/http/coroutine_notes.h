// How the server's coroutines are written, and the compiler faults they work
// around: the one place these rules are stated for platform/http.
//
// Twins. A step on the request path that usually completes at once comes in
// two forms: `TryX()`, which returns what is known now without waiting (an
// empty std::optional, or false, when the answer needs waiting), and the
// awaitable `X()`, which waits for it. A caller takes TryX first and awaits X
// only when it must, so the common case costs no coroutine frame:
//   RequestContext::TryReadBody / ReadBody, RequestContext::TryPeerClosed /
//   PeerClosed, CallerWatch::TryStop / Stop, ResponseWriter::TrySend / Send,
//   Session::TryAnswer / Answer.
// TryX never nests optionals: "not known yet" is the outer std::optional (or
// false), the outcome itself a result<T> or a plain value. `AsyncX(token)` is
// the same step as a plain Asio operation (RequestContext::AsyncPeerClosed),
// for composing without a coroutine of its own.
//
// g++ 12 (Debian 12's compiler) mishandles some coroutine code; the server's
// code keeps clear of it as follows:
//   - A by-value argument of a co_await expression may be destroyed twice.
//     Awaited functions take callables and aggregates by reference, and the
//     caller names them (UnlessCallerLeaves in caller_watch.h takes `start`
//     by reference).
//   - Temporaries inside a conditional or other sub-expression of a co_await
//     expression may be destroyed wrongly: the awaited operation is made into
//     a named local first, then awaited.
// And one Asio rule that shapes the same code: Asio recycles coroutine frames
// of up to about 1 KiB only, so per-request state (the parser, the context,
// the response) lives in the connection (server_connection.h), not in the
// session's frame, and hot steps read inline rather than through a helper
// coroutine (request_reader.cc); a request's own steps run in the session
// loop's frame, not in a coroutine per request (session.cc).
//
// This header has no declarations.

#ifndef SCOPEGATE_PLATFORM_HTTP_COROUTINE_NOTES_H_
#define SCOPEGATE_PLATFORM_HTTP_COROUTINE_NOTES_H_
#endif  // SCOPEGATE_PLATFORM_HTTP_COROUTINE_NOTES_H_
