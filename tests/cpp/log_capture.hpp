// Test helpers: the default logger routed into a string or to stderr for
// the life of an object, with the bare message pattern.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace tav_test {

using spdlog::level::level_enum;

// Makes a logger with the bare message pattern the process default for its
// lifetime, then puts the previous default back.
class ScopedDefaultLogger {
 public:
  ScopedDefaultLogger(spdlog::sink_ptr sink, level_enum level)
      : previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("test", std::move(sink));
    logger->set_pattern("%v");
    logger->set_level(level);
    spdlog::set_default_logger(std::move(logger));
  }
  ~ScopedDefaultLogger() { spdlog::set_default_logger(previous_); }
  ScopedDefaultLogger(const ScopedDefaultLogger&) = delete;
  ScopedDefaultLogger& operator=(const ScopedDefaultLogger&) = delete;

 private:
  std::shared_ptr<spdlog::logger> previous_;
};

// Collects the lines written through the default logger.
class LogCapture {
 public:
  explicit LogCapture(level_enum level = spdlog::level::debug)
      : scope_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_), level) {}

  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }

 private:
  std::ostringstream out_;
  ScopedDefaultLogger scope_;
};

// Routes the default logger to stderr, where death tests read the output.
class StderrLog {
 public:
  explicit StderrLog(level_enum level = spdlog::level::debug)
      : scope_(std::make_shared<spdlog::sinks::stderr_sink_mt>(), level) {}

 private:
  ScopedDefaultLogger scope_;
};

}  // namespace tav_test
