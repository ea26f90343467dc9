#include "git/work_tree_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

#include "git/binary_content.h"
#include "git/runner.h"
#include "util/regular_file.h"
#include "util/text.h"

namespace quorvel {
namespace {

FileRead file_read(FileRead::Status status, std::string error = {}) {
  FileRead r;
  r.status = status;
  r.error = std::move(error);
  return r;
}

// Missing files and non-directory components read as absent; every other
// error is a failure worth recording.
FileRead open_failure(int err) {
  if (err == ENOENT || err == ENOTDIR) return file_read(FileRead::Status::Absent);
  return file_read(FileRead::Status::Failed, os_error_text(err));
}

// git's names for UTF-8, which it never converts from: "UTF-8" and "UTF8",
// in any case.
bool names_utf8(std::string_view encoding) {
  const std::string lower = to_lower_ascii(encoding);
  return lower == "utf-8" || lower == "utf8";
}

// git's byte-order-mark rules for the Unicode encodings: "UTF-16LE" and the
// like (with or without the dash) must not begin with a mark, "UTF-16" and
// "UTF-32" must; git refuses a file that breaks them.
bool breaks_bom_rule(std::string_view encoding, std::string_view bytes) {
  std::string name = to_lower_ascii(encoding);
  if (name.starts_with("utf-")) name.erase(3, 1);
  const bool utf16 = name.starts_with("utf16"), utf32 = name.starts_with("utf32");
  if (!utf16 && !utf32) return false;
  const std::string_view suffix = std::string_view(name).substr(5);
  const bool marked = utf16 ? bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE")
                            : bytes.starts_with(std::string_view("\x00\x00\xFE\xFF", 4)) ||
                                  bytes.starts_with(std::string_view("\xFF\xFE\x00\x00", 4));
  if (suffix.empty()) return !marked;
  return (suffix == "le" || suffix == "be") && marked;
}

// `bytes` decoded from `encoding` into UTF-8; none for an encoding ICU does
// not know or bytes that are not valid in it.
std::optional<std::string> decode_to_utf8(std::string_view bytes, const std::string& encoding) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> converter(ucnv_open(encoding.c_str(), &status), ucnv_close);
  if (U_FAILURE(status) || !converter) return std::nullopt;
  // An invalid sequence stops the conversion, as it stops git's.
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), converter.get(), status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

Result<std::map<std::string, std::string>> work_tree_encodings(std::string_view dir,
                                                               const std::vector<std::string>& rels) {
  std::map<std::string, std::string> found;
  if (rels.empty()) return found;
  std::string input;
  for (const std::string& rel : rels) input.append(rel).push_back('\0');
  GitCommand cmd = git_command(dir);
  cmd.add_args({"check-attr", "-z", "--stdin", "working-tree-encoding"});
  cmd.stdin_mode = ChildStream::Pipe;
  auto out = run_git_output(cmd, StartFailure::Io, std::string_view(input));
  if (!out) return out.error();
  if (out->stdout_over_cap) return git_output_cap_error(cmd.args, cmd.stdout_cap).to_error();
  if (!out->success()) return git_failure_error(dir, cmd.args, utf8_lossy(out->stderr_data)).to_error();
  // Records of three fields: path, attribute, value.
  const std::vector<std::string_view> fields = split_every(out->stdout_data, '\0');
  for (size_t i = 0; i + 2 < fields.size(); i += 3) {
    const std::string_view value = fields[i + 2];
    if (value.empty() || value == "unspecified" || value == "unset" || value == "set" || names_utf8(value)) continue;
    found.emplace(fields[i], value);
  }
  return found;
}

std::string as_git_reads_work_tree(const std::string& path, std::string bytes) {
  if (!binary_head(bytes) && is_valid_utf8(bytes)) return bytes;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return bytes;
  const std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  auto encodings = work_tree_encodings(dir, {name});
  if (!encodings) return bytes;
  auto found = encodings->find(name);
  if (found == encodings->end()) return bytes;
  std::optional<std::string> text = converted_from_work_tree_encoding(found->second, bytes);
  return text ? std::move(*text) : std::move(bytes);
}

std::optional<std::string> converted_from_work_tree_encoding(std::string_view encoding, std::string_view bytes) {
  if (breaks_bom_rule(encoding, bytes)) return std::nullopt;
  return decode_to_utf8(bytes, std::string(encoding));
}

FileRead read_regular_file(const std::string& path, uint64_t cap) {
  if (path.empty() || path.find('\0') != std::string::npos) return file_read(FileRead::Status::Absent);
  // Look before opening: opening a FIFO would wait for a writer, and opening
  // a device may act on it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return open_failure(errno);
  if (!S_ISREG(st.st_mode)) return file_read(FileRead::Status::Absent);
  if (static_cast<uint64_t>(st.st_size) > cap) return file_read(FileRead::Status::TooLarge);

  // The path may have been replaced since the look: what was opened is
  // judged again.
  UniqueFd owned = open_regular_file(path, st);
  if (!owned) return errno == 0 ? file_read(FileRead::Status::Absent) : open_failure(errno);
  const int fd = owned.get();

  // Read at most cap + 1 bytes, whatever the size said: a file that grows
  // while it is read is still bounded.
  uint64_t limit = cap == UINT64_MAX ? cap : cap + 1;
  FileRead r;
  r.status = FileRead::Status::Ok;
  r.bytes.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), cap)) + 1);
  std::vector<char> buf(65536);  // on the heap: the frame stays small
  while (r.bytes.size() < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - r.bytes.size()));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n > 0) {
      r.bytes.append(buf.data(), static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    return file_read(FileRead::Status::Failed, os_error_text(errno));
  }
  if (r.bytes.size() > cap) return file_read(FileRead::Status::TooLarge);
  return r;
}

}  // namespace quorvel
