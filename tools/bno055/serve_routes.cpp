// SPDX-License-Identifier: MIT
#include "serve_routes.hpp"

#include <atomic>
#include <memory>
#include <thread>

#include "chip_words.hpp"
#include "exit_codes.hpp"
#include "offsets_text.hpp"
#include "serve_assets.hpp"
#include "serve_report.hpp"

namespace bno055tool {

namespace {

using namespace std::chrono_literals;

// A browser draws at most 60 frames a second; 50 events a second is plenty and keeps ten
// pages from costing the machine more than the chip's reading does.
constexpr auto MIN_EVENT_INTERVAL = 20ms;
// The same period at which the feed refreshes the chip's counters and mode, so sending faster
// would mostly repeat values. It also limits how long sendNextEvent() waits for a reading.
constexpr auto HEALTH_INTERVAL = 500ms;
// EventSource reconnects after this long when the stream breaks.
constexpr int RECONNECT_MS = 1000;

constexpr int HTTP_BAD_REQUEST = 400;
constexpr int HTTP_FORBIDDEN = 403;
constexpr int HTTP_METHOD_NOT_ALLOWED = 405;
constexpr int HTTP_NOT_FOUND = 404;
// Used when Host does not name this server, to keep that case apart from the 403 of a foreign
// Origin or a bad token.
constexpr int HTTP_MISDIRECTED = 421;
constexpr int HTTP_INTERNAL_ERROR = 500;
constexpr int HTTP_UNAVAILABLE = 503;

void answer(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    response.set_content(body.dump() + "\n", "application/json");
}

void refuse(httplib::Response& response, int status, const std::string& reason) {
    answer(response, status, Json{{"error", reason}});
}

// The empty line ends the event, and the client acts on nothing until it arrives. The JSON is
// dumped without indentation, so a single data line holds it all.
std::string sseEvent(const char* name, const Json& data) {
    return std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n";
}

// One client's event stream: the newest reading at most every MIN_EVENT_INTERVAL, the
// health twice a second. Each call of the provider sends one event.
struct EventStream {
    // Zero is below the first sequence number, 1, so a new client gets the newest reading at once
    // if there is one.
    uint64_t last_seq = 0;
    // Both times start at the clock's epoch: the first health event is due immediately, and the
    // first reading is not held back by the minimum interval.
    SteadyClock::time_point last_sent{};
    SteadyClock::time_point next_health{};
    bool started = false;
};

// Returning false ends the stream; returning true asks to be called again. The order for a client
// is the retry line, a health event, then readings with a health event whenever one is due.
bool sendNextEvent(ServeContext& context, EventStream& stream, httplib::DataSink& sink) {
    if (context.feed.closed() || !sink.is_writable()) return false;
    if (!stream.started) {
        stream.started = true;
        const std::string hello = "retry: " + std::to_string(RECONNECT_MS) + "\n\n";
        return sink.write(hello.data(), hello.size());
    }
    SteadyClock::time_point now = SteadyClock::now();
    // Health is tested before the wait for readings, so a fast chip cannot push it aside, and a
    // silent one still gets a health event out on time to show that it is stale.
    if (now >= stream.next_health) {
        stream.next_health = now + HEALTH_INTERVAL;
        const std::string event =
            sseEvent("health", healthJson(context.feed.health(), context.feed.rateHz()));
        return sink.write(event.data(), event.size());
    }
    // The cast drops fractions, so the extra millisecond makes the wait end at or after the due
    // time. With 3.4 ms left it waits 4 ms; without the addition it would wake after 3 ms and then
    // loop with waits of zero.
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(stream.next_health - now + 1ms);
    std::optional<Reading> reading = context.feed.waitNewer(stream.last_seq, wait);
    // Nothing newer came in time, so nothing is written, and the next call finds the health event
    // due. If the feed was closed, the stream ends here instead.
    if (!reading) return !context.feed.closed();
    now = SteadyClock::now();
    // At 100 readings a second the next one comes 10 ms after the last event. The thread sleeps
    // the remaining 10 ms and takes whatever is newest by then, so the client gets about 50 events
    // a second and skips the readings between.
    if (now - stream.last_sent < MIN_EVENT_INTERVAL) {
        std::this_thread::sleep_until(stream.last_sent + MIN_EVENT_INTERVAL);
        // Cannot be empty here: waitNewer() has already returned a reading, and the feed only ever
        // replaces its newest one.
        reading = context.feed.newest();
        now = SteadyClock::now();
    }
    // Taken from the reading actually sent, after the possible swap above, so the same reading is
    // not sent twice.
    stream.last_seq = reading->seq;
    stream.last_sent = now;
    const std::string event = sseEvent("reading", readingJson(*reading));
    return sink.write(event.data(), event.size());
}

// Runs one action under the action lock; its text goes back as {"message": ...}. A
// ToolError or a failed chip operation answers 500 with its reason; bad input 400.
struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <typename Action>
void runAction(ServeContext& context, httplib::Response& response, Action action) {
    // Held for the whole action, so actions from different pages run one after another. A reset,
    // for example, cannot have another action fall between its pause() and resume().
    std::lock_guard<std::mutex> lock(context.actions);
    try {
        answer(response, 200, Json{{"message", action()}});
    } catch (const BadInput& error) {
        refuse(response, HTTP_BAD_REQUEST, error.what());
    } catch (const ToolError& error) {
        refuse(response, HTTP_INTERNAL_ERROR, error.what());
    } catch (const std::exception& error) {
        refuse(response, HTTP_INTERNAL_ERROR, error.what());
    }
}

std::string withoutOuterSpace(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    // The last search cannot fail, because a character that is not a space was found above. "
    // NDOF\n" gives first 1 and last 4, so four characters are kept.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The handlers keep a reference to context, which must therefore outlive the server's threads. The
// calibration path comes from the context and never from a request, so a client cannot choose the
// file.
void installActions(httplib::Server& server, ServeContext& context) {
    server.Post("/api/calibration/save",
                [&context](const httplib::Request&, httplib::Response& response) {
                    runAction(context, response, [&context] {
                        // Run before saving, because the directories of the path may not exist
                        // yet.
                        makeParentDirectories(context.calibration_path);
                        if (!context.chip.imu->saveCalibrationFile(context.calibration_path)) {
                            throw ToolError(kExitFile, "the calibration could not be saved to " +
                                                           context.calibration_path);
                        }
                        return "saved the 22-byte calibration to " + context.calibration_path;
                    });
                });
    server.Post(
        "/api/calibration/load", [&context](const httplib::Request&, httplib::Response& response) {
            runAction(context, response, [&context] {
                readCalibrationFile(context.calibration_path);  // a clear reason when it is bad
                if (!context.chip.imu->loadCalibrationFile(context.calibration_path)) {
                    throw ToolError(kExitFile, "the calibration could not be loaded from " +
                                                   context.calibration_path);
                }
                return "loaded the calibration from " + context.calibration_path;
            });
        });
    server.Post("/api/reset", [&context](const httplib::Request&, httplib::Response& response) {
        runAction(context, response, [&context] {
            // begin() must not meet the reading worker half-way through the start-up.
            context.feed.pause();
            const bool started = context.chip.imu->reset();
            // Called before the result is looked at, so the reading worker also runs again when
            // the chip did not start.
            context.feed.resume();
            if (!started) throw ToolError(kExitNoChip, "the chip did not start after the reset");
            return std::string("reset; the chip runs in its mode again");
        });
    });
    server.Post("/api/mode",
                [&context](const httplib::Request& request, httplib::Response& response) {
                    runAction(context, response, [&context, &request] {
                        const std::string text = withoutOuterSpace(request.body);
                        const std::optional<tarvik::OpMode> mode = parseMode(text);
                        // The body can be as long as the server's payload limit, so only its first
                        // 32 characters are quoted back. An action throws BadInput to get a 400
                        // where a ToolError would give 500.
                        if (!mode) throw BadInput("unknown mode '" + text.substr(0, 32) + "'");
                        context.chip.imu->setMode(*mode);
                        return "the chip runs in " + modeName(static_cast<uint8_t>(*mode));
                    });
                });
    server.Post("/api/placement",
                [&context](const httplib::Request& request, httplib::Response& response) {
                    runAction(context, response, [&context, &request] {
                        const std::string text = withoutOuterSpace(request.body);
                        const std::optional<int> index = parsePlacement(text);
                        if (!index)
                            throw BadInput("not a placement '" + text.substr(0, 32) + "' (P0..P7)");
                        // Map and sign are written by two separate calls. The health event shows
                        // the new placement only after the feed's next refresh of the registers,
                        // up to about half a second later.
                        context.chip.imu->setAxisRemap(placementConfig(*index));
                        context.chip.imu->setAxisSign(placementSign(*index));
                        return "placement P" + std::to_string(*index);
                    });
                });
}

// Host and Origin on every request; POST only and the token for actions.
httplib::Server::HandlerResponse guardRequest(const ServeContext& context,
                                              const httplib::Request& request,
                                              httplib::Response& response) {
    using Handled = httplib::Server::HandlerResponse;
    // Comes first and covers the page, the event stream and the metrics as well as the actions,
    // because this handler runs before any route is chosen.
    if (auto reason = context.guard.checkHost(request.get_header_value("Host"))) {
        refuse(response, HTTP_MISDIRECTED, *reason);
        return Handled::Handled;
    }
    if (auto reason = context.guard.checkOrigin(request.get_header_value("Origin"))) {
        refuse(response, HTTP_FORBIDDEN, *reason);
        return Handled::Handled;
    }
    // With a start position of 0, rfind() tests only for the prefix: "/api/reset" matches and
    // "/apix" does not. Unknown paths under /api/ count as actions too, so they need POST and the
    // token before they get their 404. A new action must therefore be placed under this prefix.
    const bool action = request.path.rfind("/api/", 0) == 0;
    if (action && request.method != "POST") {
        // HTTP requires a 405 response to name the permitted methods in Allow.
        response.set_header("Allow", "POST");
        refuse(response, HTTP_METHOD_NOT_ALLOWED, "actions are POST requests");
        return Handled::Handled;
    }
    if (!action && request.method != "GET" && request.method != "HEAD") {
        response.set_header("Allow", "GET, HEAD");
        refuse(response, HTTP_METHOD_NOT_ALLOWED, "only GET here");
        return Handled::Handled;
    }
    if (action) {
        // The token is taken from the header alone. An HTML form cannot set a header of its own,
        // so a form on another page has no way to pass one.
        if (auto reason = context.guard.checkToken(request.get_header_value(TOKEN_HEADER))) {
            refuse(response, HTTP_FORBIDDEN, *reason);
            return Handled::Handled;
        }
    }
    // Tells the library to go on to the matching route; Handled above stops it with the refusal
    // already written.
    return Handled::Unhandled;
}

}  // namespace

// Must run before the server starts to listen, as run() does, so that no request is served without
// guardRequest().
void installRoutes(httplib::Server& server, ServeContext& context) {
    server.set_default_headers({
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
         "form-action 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    });
    server.set_pre_routing_handler(
        [&context](const httplib::Request& request, httplib::Response& response) {
            return guardRequest(context, request, response);
        });
    for (const PageAsset& asset : pageAssets()) {
        // Captures the asset by reference, so the vector behind pageAssets() must stay unchanged
        // for as long as the server runs.
        server.Get(asset.path, [&asset](const httplib::Request&, httplib::Response& response) {
            response.set_content(asset.content, asset.content_type);
        });
    }
    server.Get("/events", [&context](const httplib::Request&, httplib::Response& response) {
        // Each stream holds one of the server's threads; the rest stay for pages and actions.
        if (context.streams.fetch_add(1) >= MAX_EVENT_STREAMS) {
            context.streams.fetch_sub(1);
            refuse(response, HTTP_UNAVAILABLE, "too many open event streams");
            return;
        }
        // The provider runs after this handler has returned, so the stream's state is shared with
        // it and not kept on the stack.
        auto stream = std::make_shared<EventStream>();
        // Asks a reverse proxy that knows this header not to buffer the response, which would hold
        // events back.
        response.set_header("X-Accel-Buffering", "no");
        // The last callback runs when the response is finished with, whether it succeeded or not,
        // and gives the place back. Without it, closed pages would use up the limit.
        response.set_chunked_content_provider(
            "text/event-stream",
            [&context, stream](std::size_t, httplib::DataSink& sink) {
                return sendNextEvent(context, *stream, sink);
            },
            [&context](bool) { context.streams.fetch_sub(1); });
    });
    server.Get("/metrics", [&context](const httplib::Request&, httplib::Response& response) {
        // Health and newest reading are fetched under separate locks, so one scrape may pair a
        // count with a reading that arrived just after it.
        response.set_content(metricsText(context.feed.health(), context.feed.newest()),
                             "text/plain; version=0.0.4; charset=utf-8");
    });
    installActions(server, context);
    server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        // Errors raised by refuse() already have a body and keep their reason. Only bare ones,
        // such as the library's 404 for an unknown path, get a JSON text here.
        if (response.body.empty()) {
            refuse(response, response.status,
                   response.status == HTTP_NOT_FOUND ? "no such page" : "bad request");
        }
    });
    // Reached by exceptions that runAction() does not catch, such as one thrown while a page or
    // metrics answer is built. The client gets a fixed text without the cause.
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
            refuse(response, HTTP_INTERNAL_ERROR, "internal error");
        });
}

}  // namespace bno055tool
