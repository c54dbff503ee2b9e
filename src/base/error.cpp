/*
 * Builds and inspects the immutable, shared nodes behind Error. Each factory makes one node that
 * may point at a cause, and Is walks those links comparing node addresses, so copies of an Error
 * still match while equal texts do not.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace zelqora::base {

Error Error::New(std::string message) {
  return Error(std::make_shared<Node>(Node{std::move(message), Error(), std::any(), 0}));
}

Error Error::WithCause(std::string message, Error cause) {
  return Error(std::make_shared<Node>(Node{std::move(message), std::move(cause), std::any(), 0}));
}

Error Error::FromErrno(int errnum) {
  std::string text;
  switch (errnum) {
    // The texts callers and log readers are used to; everything else comes from the C library.
    case ENOENT:
      text = "no such file or directory";
      break;
    case EACCES:
      text = "permission denied";
      break;
    case EEXIST:
      text = "file exists";
      break;
    case ENOTDIR:
      text = "not a directory";
      break;
    case EISDIR:
      text = "is a directory";
      break;
    case ENOSPC:
      text = "no space left on device";
      break;
    default: {
      text = LowerFirst(std::strerror(errnum));
    }
  }
  // Links the shared sentinel so that Is finds it, while Message keeps the system's text.
  Error cause = (errnum == ENOENT || errnum == ENOTDIR) ? ErrNotExist() : Error();
  return Error(std::make_shared<Node>(Node{std::move(text), std::move(cause), std::any(), errnum}));
}

const std::string& Error::Message() const {
  // A static string gives the returned reference something that outlives the call when there is no
  // node.
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

Error Error::Cause() const { return node_ ? node_->cause : Error(); }

bool Error::Is(const Error& target) const {
  // An empty target matches only success, not the empty end of a failure's chain.
  if (!target) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.node_.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error Wrap(std::string_view prefix, Error cause) {
  std::string msg(prefix);
  msg += ": ";
  // Reads the message before the move below empties cause.
  msg += cause.Message();
  return Error::WithCause(std::move(msg), std::move(cause));
}

const Error& ErrNotExist() {
  static const Error kE = Error::New("file does not exist");
  return kE;
}

}  // namespace zelqora::base

namespace zelqora::base {
// Looks at the outermost node only: Wrap makes a node with 0, so a wrapped ENOENT reports 0 here.
int Error::Errno() const { return node_ ? node_->errnum : 0; }
}  // namespace zelqora::base
