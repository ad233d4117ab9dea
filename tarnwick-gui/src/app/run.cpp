#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <utility>
#include <variant>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <tarnwick/log.hpp>
#include <tarnwick/rt.hpp>

#include "app/startup.hpp"
#include "commands/command_table.hpp"
#include "commands/commands.hpp"
#include "shell/shell.hpp"

namespace tarnwick_gui {
namespace {

/// Ends the process without unwinding: the runtime thread may be in the middle of a transport,
/// and nothing is saved at exit anyway.
[[noreturn]] void end_process(int code) {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
    // Exit handlers do not run, and the leak check is one of them: the sanitizer build runs it
    // here, so that leaks still fail a run.
    __lsan_do_leak_check();
#endif
    std::_Exit(code);
}

/// Completes a recording that is still running when the window closes, so that the file ends
/// with its last items and its end record instead of reading as cut short. The process ends
/// without unwinding, so nothing else would complete it; a stuck disk gets a bounded wait.
void complete_recording_before_exit(tarnwick::rt::Runtime& runtime, const std::shared_ptr<AppState>& state) {
    if (!state) return;
    auto completed = std::make_shared<std::promise<void>>();
    auto done = completed->get_future();
    boost::asio::post(runtime.executor(), [state, completed] {
        // Dropping the recorders joins their writer threads, which complete the files.
        state->recording.recorder.reset();
        state->recording.stopping.clear();
        completed->set_value();
    });
    done.wait_for(std::chrono::seconds(5));
}

}  // namespace

void run(int argc, char** argv) {
    tarnwick::log::init_stdout();

    auto outcome = compose_startup(argc, argv);
    if (auto* exit = std::get_if<StartupExit>(&outcome)) {
        std::fputs(exit->text.c_str(), stdout);
        end_process(exit->exit_code);
    }
    const StartupValues values = std::get<StartupValues>(std::move(outcome));

    tarnwick::log::get("tarnwick_gui")->info("Starting Tarnwick GUI (GTK + WebKitGTK)");

    tarnwick::rt::Runtime runtime;
    std::shared_ptr<AppHandle> app;
    std::shared_ptr<AppState> state;

    shell::ShellConfig config;
    // The shell lets through exactly the commands of the table.
    for (const CommandEntry& entry : command_table()) config.commands.emplace_back(entry.name);
    config.setup = [&](std::shared_ptr<AppHandle> handle) {
        app = handle;
        state = setup(values, std::move(handle), runtime.executor());
    };
    config.dispatch = [&](std::string command, std::string args_json, shell::Reply reply) {
        // A command that answers at once does so here, on the main thread, without a task.
        const CommandEntry* entry = find_command(command);
        if (const auto* answer = entry ? std::get_if<CommandAnswer>(&entry->run) : nullptr) {
            reply(true, (*answer)().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
            return;
        }
        auto args = nlohmann::json::parse(args_json, nullptr, false);
        auto answer = [](std::string command, nlohmann::json args, std::shared_ptr<AppHandle> app,
                         std::shared_ptr<AppState> state, shell::Reply reply) -> boost::asio::awaitable<void> {
            CommandResult result = co_await dispatch_command(std::move(command), std::move(args), app, state);
            if (result)
                reply(true, result->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
            else
                reply(false, result.error().message);
        };
        boost::asio::co_spawn(runtime.executor(), answer(std::move(command), std::move(args), app, state, reply),
                              [reply](std::exception_ptr error) {
                                  if (error) reply(false, "internal error while running the command");
                              });
    };

    const int code = shell::run_shell(std::move(config));
    complete_recording_before_exit(runtime, state);
    if (code != 0) std::fputs("Orlo could not start its window (is a display available?)\n", stderr);
    end_process(code);
}

}  // namespace tarnwick_gui
