/*
 * Points the process log at a rotating file, making the missing folders above it first. One sink
 * is shared by the log and the returned closer, so Close acts on the very file the log writes to.
 */
#include "cmd/zelqora-agent/logging.h"

#include <filesystem>

#include "base/log.h"
#include "base/rotating_file_sink.h"
#include "platform/make_dir.h"

namespace zelqora::cmd {

namespace {

class FileCloser : public LogCloser {
 public:
  explicit FileCloser(std::shared_ptr<base::log::RotatingFileSink> sink) : sink_(std::move(sink)) {}
  void Close() override { sink_->Close(); }

 private:
  std::shared_ptr<base::log::RotatingFileSink> sink_;
};

// Paths are UTF-8 inside the agent; on Windows std::filesystem would read a std::string in the
// ANSI code page, so the conversions go through char8_t both ways.
std::filesystem::path FromUTF8(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::string ToUTF8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Makes parents before children: with only /a present, /a/b/c makes /a/b and then /a/b/c. An empty
// path, the parent of a bare file name, counts as success.
base::Error MkdirAll(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  if (base::Error err = MkdirAll(dir.parent_path())) return err;
  if (base::Error err = platform::MakeDir(dir)) return base::Wrap("mkdir " + ToUTF8(dir), err);
  return {};
}

}  // namespace

base::Result<std::shared_ptr<LogCloser>> ConfigureLogging(const std::string& path) {
  if (path.empty()) return std::shared_ptr<LogCloser>();
  const std::filesystem::path file = FromUTF8(path);
  if (base::Error err = MkdirAll(file.parent_path())) return err;
  auto sink = std::make_shared<base::log::RotatingFileSink>(file);
  // Reached only once the folder exists, so a failed mkdir leaves the log's current sink in place.
  base::log::SetSink(sink);
  return std::shared_ptr<LogCloser>(std::make_shared<FileCloser>(sink));
}

}  // namespace zelqora::cmd
