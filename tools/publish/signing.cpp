#include "tools/publish/signing.h"

#include "core/platform/platform.h"
#include "core/sign/signature.h"
#include "core/sign/signing.h"
#include "core/util/atomic_save.h"
#include "core/util/owned_names.h"
#include "core/util/text.h"

namespace tavlo::publish {

namespace {

PublishError error(std::string message) { return PublishError{std::move(message)}; }

// Writes and flushes a key file; the private key is created readable by its owner alone.
IoStatus write_key_file(const std::string& path, const std::string& text, bool private_key) {
  auto file = platform::File::open(
      path, private_key ? platform::File::Mode::CreatePrivate : platform::File::Mode::WriteTruncate);
  if (!file) return err(file.error());
  if (auto w = file->write_all(text.data(), text.size()); !w) return w;
  if (auto f = file->flush(); !f) return f;
  return file->close();
}

Result<std::string, PublishError> read_key(const std::string& path, Status<Error> (*check)(std::string_view),
                                           const char* kind) {
  auto text = platform::read_file(path);
  if (!text) return err(error("cannot read " + to_display_text(path) + ": " + text.error().text()));
  if (auto checked = check(*text); !checked)
    return err(error(to_display_text(path) + " is not a " + kind + ": " + checked.error().message));
  return std::move(text).value();
}

}  // namespace

Status<PublishError> write_key_pair(const std::string& private_file, const std::string& public_file) {
  for (const std::string* path : {&private_file, &public_file})
    if (platform::file_info(*path)) return err(error(to_display_text(*path) + " exists; keys are never replaced"));
  auto pair = make_key_pair();
  if (!pair) return err(error("cannot make a key pair: " + pair.error().message));
  if (auto s = write_key_file(private_file, pair->private_pem, true); !s)
    return err(error("cannot write " + to_display_text(private_file) + ": " + s.error().text()));
  // Both names may lead to one file (same.pem and ./same.pem, or a link), which now holds
  // the private key: that file is not kept, and the message says what happened.
  if (platform::file_info(public_file)) {
    (void)platform::remove_file(private_file);
    return err(error(to_display_text(private_file) + " and " + to_display_text(public_file) +
                     " name one file; the two keys need two files"));
  }
  if (auto s = write_key_file(public_file, pair->public_pem, false); !s) {
    (void)platform::remove_file(private_file);
    return err(error("cannot write " + to_display_text(public_file) + ": " + s.error().text()));
  }
  return {};
}

Result<std::string, PublishError> read_private_key(const std::string& path) {
  return read_key(path, check_private_key, "P-256 private key");
}

Result<std::string, PublishError> read_public_key(const std::string& path) {
  return read_key(path, check_public_key, "P-256 public key");
}

Result<std::string, PublishError> sign_bytes(std::string_view document, const std::string& private_pem) {
  auto signature = sign_document(private_pem, document);
  if (!signature) return err(error("cannot sign: " + signature.error().message));
  return std::move(signature).value();
}

Status<PublishError> place_signature(const std::string& document_file, const std::optional<std::string>& signature) {
  const std::string path = document_file + SIGNATURE_SUFFIX;
  if (!signature) {
    auto removed = platform::remove_file(path);
    if (!removed && !removed.error().is_not_found())
      return err(error("cannot remove the old signature " + to_display_text(path) + ": " + removed.error().text()));
    return {};
  }
  if (auto s = atomic_save(path, path + TEMP_SUFFIX, *signature, TempOnRenameFailure::Remove); !s)
    return err(error("cannot write " + to_display_text(path) + ": " + s.error().text()));
  return {};
}

Status<Error> check_signature_file(const std::string& document_file, const std::string& public_pem) {
  const std::string path = document_file + SIGNATURE_SUFFIX;
  auto document = platform::read_file(document_file);
  if (!document)
    return err(document.error().as_error().with_prefix("cannot read " + to_display_text(document_file) + ": "));
  auto signature = platform::read_file(path);
  if (!signature) {
    if (signature.error().is_not_found()) return err(Error::io(to_display_text(path) + " is missing"));
    return err(signature.error().as_error().with_prefix("cannot read " + to_display_text(path) + ": "));
  }
  switch (check_signature(public_pem, *document, *signature)) {
    case SignatureCheck::Good: return {};
    case SignatureCheck::Bad:
      return err(Error::invalid(to_display_text(path) + " is not a signature of this file by the release key"));
    case SignatureCheck::BadKey: return err(Error::invalid("the release key is unusable"));
  }
  return {};
}

}  // namespace tavlo::publish
