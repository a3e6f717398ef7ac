// Errors as values. An empty Error means success; a non-empty one carries a
// message and optionally a cause (wrapping), a list of joined errors, an
// identity that sentinels are compared by, and the errno it came from.
//
// An error whose text came from the message catalogue keeps the key and the
// arguments it was made from (ErrorTemplate, format.h), and so does every
// error composed from one by Errorf or Join: its text can be rendered again
// in the other language when it is shown (errorTextIn, base/i18n.h), while
// message() stays the text in the language it was made in.
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

struct ErrorTemplate;

class Error {
 public:
  Error() = default;  // success

  // A plain error with its own text.
  static Error New(std::string message);
  // A sentinel: compare with errorIs(err, sentinel) through any wrapping.
  // Declare sentinels once, e.g. `inline const Error ErrClosed = Error::Sentinel("...")`.
  static Error Sentinel(std::string message) { return New(std::move(message)); }
  // An operating-system error; the text is the errno's short lower-case
  // description (as Go prints it), prefixed with `op: ` when op is given.
  static Error FromErrno(int errnum, std::string_view op = {});

  // `context: cause` with cause kept for errorIs/errorErrno.
  static Error Wrap(std::string_view context, const Error& cause);
  // A message whose text is already composed (e.g. by Errorf) and that wraps
  // the given causes (there may be several %w in one format).
  static Error WithCauses(std::string message, std::vector<Error> causes);
  // Joins the non-empty errors, one text per line; empty if all are empty.
  static Error Join(std::vector<Error> errors);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The full text; "" for success.
  const std::string& message() const;
  // The errno carried by this error or the first one found along its chain; 0 if none.
  int errnum() const;

  // Direct causes (wrapped or joined). Empty for a leaf.
  const std::vector<Error>& causes() const;

  // Identity: two Errors are the same error if they share one node.
  bool sameAs(const Error& other) const { return node_ && node_ == other.node_; }

  // `message` made from `made` (a catalogue key or a format with its
  // arguments), wrapping `causes` like WithCauses.
  static Error WithTemplate(std::string message, std::vector<Error> causes, std::shared_ptr<const ErrorTemplate> made);
  // What the text was made from; null for a fixed text.
  const ErrorTemplate* madeFrom() const { return node_ ? node_->made.get() : nullptr; }
  // True for an error made by Join, whose text is its causes' texts, one a line.
  bool isJoined() const { return node_ && node_->joined; }
  // True when some part of the text came from the catalogue and can be
  // rendered in another language.
  bool hasCatalogueText() const { return node_ && node_->catalogue; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    int errnum = 0;
    std::shared_ptr<const ErrorTemplate> made;
    bool joined = false;
    bool catalogue = false;
  };
  std::shared_ptr<const Node> node_;
};

// True if err or anything it wraps or joins is target (by identity).
bool errorIs(const Error& err, const Error& target);
// True if err or anything it wraps or joins came from one of the errnos in
// `codes`; unlike errnum(), which gives only the first errno it finds, this
// looks at every error joined.
bool errorHasErrno(const Error& err, std::initializer_list<int> codes);

// The text of an errno as Go prints it ("connection reset by peer").
std::string errnoText(int errnum);

template <typename T>
using Result = std::expected<T, Error>;

// `return Fail(err);` from a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace tessaro
