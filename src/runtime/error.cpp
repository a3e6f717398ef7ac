/*
 * Builds immutable error nodes and answers questions about the tree of causes they form. Each
 * factory here fills one Node behind a shared pointer to const, so copies of an Error share the
 * node, and the identity errorIs compares survives copying and wrapping. Empty errors are dropped
 * before a cause list is stored, so the walks meet only real failures. Errno and identity queries
 * recurse depth first through the causes, in the order these were given.
 */
#include "runtime/error.h"

#include <cerrno>
#include <cstring>

namespace tessaro {

namespace {

// message() and causes() return references, so a success, which has no node, needs objects that
// outlive the call.
const std::string kEmpty;
const std::vector<Error> kNoCauses;

// Go's syscall texts for the errnos the network code classifies; the
// rest fall back to the C library's text, lower-cased like Go's.
const char* goErrnoText(int errnum) {
  switch (errnum) {
    case EPERM: return "operation not permitted";
    case ENOENT: return "no such file or directory";
    case EINTR: return "interrupted system call";
    case EIO: return "input/output error";
    case EBADF: return "bad file descriptor";
    case EAGAIN: return "resource temporarily unavailable";
    case ENOMEM: return "cannot allocate memory";
    case EACCES: return "permission denied";
    case EEXIST: return "file exists";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case EINVAL: return "invalid argument";
    case EMFILE: return "too many open files";
    case ENOSPC: return "no space left on device";
    case EPIPE: return "broken pipe";
    case ENOTSOCK: return "socket operation on non-socket";
    case EADDRINUSE: return "address already in use";
    case EADDRNOTAVAIL: return "cannot assign requested address";
    case ENETDOWN: return "network is down";
    case ENETUNREACH: return "network is unreachable";
    case ECONNABORTED: return "software caused connection abort";
    case ECONNRESET: return "connection reset by peer";
    case ENOTCONN: return "transport endpoint is not connected";
    case ETIMEDOUT: return "connection timed out";
    case ECONNREFUSED: return "connection refused";
    case EHOSTUNREACH: return "no route to host";
    case EHOSTDOWN: return "host is down";
    case ESRCH: return "no such process";
    case ECHILD: return "no child processes";
    case ENODEV: return "no such device";
    case ENXIO: return "no such device or address";
    case EBUSY: return "device or resource busy";
    default: return nullptr;
  }
}

}  // namespace

Error Error::New(std::string message) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(message), {}, 0, nullptr, false, false});
  return e;
}

Error Error::FromErrno(int errnum, std::string_view op) {
  std::string text = errnoText(errnum);
  if (!op.empty()) text = std::string(op) + ": " + text;
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(text), {}, errnum, nullptr, false, false});
  return e;
}

// Wrapping a success still yields a failure: its text is `context` alone and it has no causes.
Error Error::Wrap(std::string_view context, const Error& cause) {
  if (cause.ok()) return New(std::string(context));
  std::string text(context);
  text += ": ";
  text += cause.message();
  return WithCauses(std::move(text), {cause});
}

Error Error::WithCauses(std::string message, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& c) { return c.ok(); });
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(message), std::move(causes), 0, nullptr, false, false});
  return e;
}

Error Error::Join(std::vector<Error> errors) {
  std::erase_if(errors, [](const Error& c) { return c.ok(); });
  if (errors.empty()) return {};
  std::string text;
  bool catalogue = false;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) text += '\n';
    text += errors[i].message();
    // Gathered before `errors` is moved into the node below, since the flag is stored there and
    // not worked out again on each query.
    catalogue = catalogue || errors[i].hasCatalogueText();
  }
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(text), std::move(errors), 0, nullptr, true, catalogue});
  return e;
}

const std::string& Error::message() const { return node_ ? node_->message : kEmpty; }

const std::vector<Error>& Error::causes() const { return node_ ? node_->causes : kNoCauses; }

int Error::errnum() const {
  if (!node_) return 0;
  // The error's own errno wins; otherwise the first non-zero one below it does. Joining a plain
  // error with one from ECONNREFUSED therefore gives ECONNREFUSED.
  if (node_->errnum) return node_->errnum;
  for (const auto& c : node_->causes) {
    if (int n = c.errnum()) return n;
  }
  return 0;
}

bool errorIs(const Error& err, const Error& target) {
  // sameAs is false for two empty errors, so a success is settled here: it matches only another
  // success.
  if (err.ok() || target.ok()) return err.ok() && target.ok();
  if (err.sameAs(target)) return true;
  for (const auto& c : err.causes()) {
    if (errorIs(c, target)) return true;
  }
  return false;
}

bool errorHasErrno(const Error& err, std::initializer_list<int> codes) {
  if (err.ok()) return false;
  // Only an error made from an errno carries one of its own; the others
  // pass on their causes'.
  if (err.causes().empty()) {
    // A leaf made without an errno answers 0, so a 0 in `codes` would match it.
    for (int code : codes)
      if (err.errnum() == code) return true;
    return false;
  }
  for (const auto& c : err.causes()) {
    if (errorHasErrno(c, codes)) return true;
  }
  return false;
}

std::string errnoText(int errnum) {
  if (const char* t = goErrnoText(errnum)) return t;
  std::string text = std::strerror(errnum);
  // Lowers the first letter only when the second is not a capital too, so that a leading acronym
  // keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace tessaro
