#include "cmd/zelqora-agent/logging.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/log.h"
#include "base/rotating_file_sink.h"

namespace zelqora::cmd {

namespace {

class FileCloser : public LogCloser {
 public:
  explicit FileCloser(std::shared_ptr<base::log::RotatingFileSink> sink) : sink_(std::move(sink)) {}
  void Close() override { sink_->Close(); }

 private:
  std::shared_ptr<base::log::RotatingFileSink> sink_;
};

base::Error MkdirAll(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  if (base::Error err = MkdirAll(dir.parent_path())) return err;
#ifdef _WIN32
  if (::mkdir(dir.string().c_str()) != 0 && errno != EEXIST) {
#else
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
#endif
    return base::Wrap("mkdir " + dir.string(), base::Error::FromErrno(errno));
  }
  return {};
}

}  // namespace

base::Result<std::shared_ptr<LogCloser>> ConfigureLogging(const std::string& path) {
  if (path.empty()) return std::shared_ptr<LogCloser>();
  if (base::Error err = MkdirAll(std::filesystem::path(path).parent_path())) return err;
  auto sink = std::make_shared<base::log::RotatingFileSink>(path);
  base::log::SetSink(sink);
  return std::shared_ptr<LogCloser>(std::make_shared<FileCloser>(sink));
}

}  // namespace zelqora::cmd
