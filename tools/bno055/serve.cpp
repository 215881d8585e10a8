// SPDX-License-Identifier: MIT
// bno055 serve: a live view of the chip in a browser (3D orientation, calibration levels,
// plots, health, actions), its readings as Server-Sent Events, and /metrics for
// Prometheus, all from one reading worker however many pages are open.
//
// Bound to loopback (the default) only this machine reaches it. Bound to any other
// address, the page and the readings are open to the network, and every action needs the
// token printed at start (in the address shown).
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <thread>

#include "command.hpp"
#include "exit_codes.hpp"
#include "offsets_text.hpp"
#include "serve_feed.hpp"
#include "serve_guard.hpp"
#include "serve_routes.hpp"
#include "signal_wait.hpp"

namespace bno055tool {

namespace {

constexpr int DEFAULT_PORT = 8055;
constexpr double DEFAULT_SERVE_RATE_HZ = 50.0;
constexpr double MAX_SERVE_RATE_HZ = 100.0;  // the chip's fusion output rate
constexpr std::size_t MAX_REQUEST_BODY = 4096;
constexpr time_t KEEP_ALIVE_S = 5;

struct ServeOptions {
    std::string bind = "127.0.0.1";
    int port = DEFAULT_PORT;
    double rate_hz = DEFAULT_SERVE_RATE_HZ;
    std::string calibration_file;
    std::vector<std::string> allow_hosts;
    std::string mode;
};

std::string urlHost(const std::string& bind) {
    if (bind == "0.0.0.0" || bind == "::") {
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
    }
    return bind.find(':') != std::string::npos ? "[" + bind + "]" : bind;
}

int run(const ServeOptions& options, const ConnectionOptions& connection) {
    const std::string bind = options.bind == "localhost" ? "127.0.0.1" : options.bind;
    if (!isAddressLiteral(bind)) {
        throw ToolError(kExitUsage, "--bind " + options.bind +
                                        ": give an IP address (127.0.0.1, 0.0.0.0, ...)");
    }
    const std::string calibration_path =
        options.calibration_file.empty() ? defaultCalibrationPath() : options.calibration_file;
    // Taken before any thread starts, so that every thread leaves SIGINT and SIGTERM to it.
    SignalWait signals;
    Chip chip = connect(connection);
    ensureRunning(chip, options.mode);

    httplib::Server server;
    // The library takes ownership of the queue it is handed.
    server.new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
    server.set_payload_max_length(MAX_REQUEST_BODY);
    server.set_keep_alive_timeout(KEEP_ALIVE_S);
    const int port = options.port == 0
                         ? server.bind_to_any_port(bind)
                         : (server.bind_to_port(bind, options.port) ? options.port : -1);
    if (port <= 0) {
        throw ToolError(kExitFailure, "cannot listen on " + urlHost(bind) + ":" +
                                          std::to_string(options.port) +
                                          " (in use, or not an address of this machine)");
    }
    const std::set<std::string> extra_hosts(options.allow_hosts.begin(), options.allow_hosts.end());
    const RequestGuard guard(bind, static_cast<uint16_t>(port), extra_hosts);
    LiveFeed feed(*chip.imu, options.rate_hz);
    ServeContext context{chip, feed, guard, calibration_path, {}, {}};
    installRoutes(server, context);
    std::thread listener([&server] { server.listen_after_bind(); });

    std::string url = "http://" + urlHost(bind) + ":" + std::to_string(port) + "/";
    if (!guard.token().empty()) url += "#token=" + guard.token();
    emit("bno055 serve: " + url + " (" + chip.where + "; Ctrl-C stops)\n");
    if (!guard.loopbackOnly()) {
        std::fprintf(stderr,
                     "bno055 serve: listening beyond this machine; actions need the token in "
                     "the address above\n");
    }
    while (!signals.until(SteadyClock::now() + std::chrono::hours(1))) {
    }
    feed.close();  // ends every event stream at its next step
    server.stop();
    listener.join();
    return kExitOk;
}

}  // namespace

Command addServeCommand(CLI::App& app, const ConnectionOptions& connection) {
    auto options = std::make_shared<ServeOptions>();
    CLI::App* command = app.add_subcommand(
        "serve",
        "A live view in the browser (orientation, calibration, plots, health, actions), "
        "the readings as Server-Sent Events at /events and Prometheus metrics at /metrics, "
        "until Ctrl-C");
    command
        ->add_option("--bind", options->bind,
                     "the address to listen on (default 127.0.0.1; any other address makes "
                     "every action need the token printed at start)")
        ->type_name("ADDR");
    command->add_option("--port", options->port, "the port (default 8055; 0: any free port)")
        ->check(CLI::Range(0, 65535));
    command->add_option("--rate", options->rate_hz, "readings per second (default 50)")
        ->type_name("HZ")
        ->check(CLI::Range(1.0, MAX_SERVE_RATE_HZ));
    command
        ->add_option("--calibration-file", options->calibration_file,
                     "where the page's save and load actions go (default " +
                         std::string("$XDG_CONFIG_HOME/tarvik/bno055-calibration.bin") + ")")
        ->type_name("PATH");
    command
        ->add_option("--allow-host", options->allow_hosts,
                     "a further name the server is reached by (a DNS name or proxy); "
                     "repeatable")
        ->type_name("NAME");
    addModeOption(*command, options->mode, "mode to start a chip in CONFIGMODE in");
    command->footer(
        examples({"bno055 --sim serve",
                  "bno055 serve --bind 0.0.0.0 --port 8055 --calibration-file imu.cal"}));
    return {command, [options, &connection] { return run(*options, connection); }};
}

}  // namespace bno055tool
