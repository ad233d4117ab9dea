/*
 * Routes every named spdlog logger into one shared distributing sink, so sinks added later also
 * reach loggers made earlier. init_stdout adds a coloured stdout sink once, and get creates or
 * returns a logger on that sink. Capture adds an in-memory sink that records messages for
 * inspection and raises levels to debug while any capture exists. One mutex in the registry guards
 * the sink list, the stdout flag and the capture count.
 */
#include <tarnwick/log.hpp>

#include <cstdlib>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace tarnwick::log {
namespace {

class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        // Backs the '*' pattern flag and writes level_text's spelling in place of spdlog's own
        // level names.
        auto text = level_text(msg.level);
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // %^ and %$ bound the coloured range, so only the level text is coloured; %n is the logger
    // name and %v the message.
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    return formatter;
}

struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    bool stdout_installed = false;
    // Number of live Capture objects; new loggers start at debug while it is above zero.
    int captures = 0;
};

Registry& registry() {
    static Registry r;
    return r;
}

bool colour_wanted() {
    const char* no_color = std::getenv("NO_COLOR");
    return no_color == nullptr || *no_color == '\0';
}

}  // namespace

std::string_view level_text(spdlog::level::level_enum level) noexcept {
    switch (level) {
        case spdlog::level::critical:
        case spdlog::level::err: return "ERROR";
        case spdlog::level::warn: return "WARN";
        case spdlog::level::info: return "INFO";
        case spdlog::level::debug: return "DEBUG";
        default: return "TRACE";
    }
}

void init_stdout() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.stdout_installed) return;
    r.stdout_installed = true;
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(colour_wanted() ? spdlog::color_mode::always
                                                                                          : spdlog::color_mode::never);
    // Debug and trace messages never reach stdout, even while a capture raises logger levels.
    sink->set_level(spdlog::level::info);
    sink->set_formatter(make_formatter());
    r.sinks->add_sink(sink);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    // Called before locking, because init_stdout takes the same mutex, which is not recursive.
    init_stdout();
    const std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Checked again under the lock so two threads asking for the same new name do not both
    // register it, since spdlog refuses a duplicate name.
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, r.sinks);
    logger->set_level(r.captures > 0 ? spdlog::level::debug : spdlog::level::info);
    spdlog::register_logger(logger);
    return logger;
}

struct Capture::Impl : spdlog::sinks::base_sink<std::mutex> {
    std::vector<Record> lines;

    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Runs under base_sink's mutex_, which snapshot and reset also take, so readers never see
        // a half-appended list.
        lines.push_back(Record{msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                               std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

    std::vector<Record> snapshot() {
        std::lock_guard lock(mutex_);
        return lines;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        lines.clear();
    }
};

Capture::Capture() : impl_(std::make_shared<Impl>()) {
    init_stdout();
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    impl_->set_level(spdlog::level::trace);
    r.sinks->add_sink(impl_);
    ++r.captures;
    // Raises every registered logger to debug; the capture sink itself accepts trace, so it keeps
    // whatever the loggers pass on.
    spdlog::set_level(spdlog::level::debug);
}

Capture::~Capture() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.sinks->remove_sink(impl_);
    // Levels drop back to info only when the last capture is destroyed.
    if (--r.captures == 0) spdlog::set_level(spdlog::level::info);
}

std::vector<Record> Capture::records() const { return impl_->snapshot(); }

std::size_t Capture::count(spdlog::level::level_enum level, std::string_view text, std::string_view target) const {
    std::size_t n = 0;
    for (const auto& rec : impl_->snapshot()) {
        // Level must match exactly and text as a substring; an empty target matches any logger.
        if (rec.level == level && rec.message.find(text) != std::string::npos &&
            (target.empty() || rec.target == target))
            ++n;
    }
    return n;
}

bool Capture::contains(std::string_view text) const {
    for (const auto& rec : impl_->snapshot())
        if (rec.message.find(text) != std::string::npos) return true;
    return false;
}

void Capture::clear() { impl_->reset(); }

}  // namespace tarnwick::log
