/*
 * Two probes of how a deployment's HTTP side copes with awkward clients: one keeps up to 40
 * connections stuck in unfinished headers while it times ordinary requests, the other announces a
 * 10 MB result body and notes which status comes back. Each starts its own Deployment, returns
 * without a result line if that is not ok, and otherwise talks to it over raw Connection objects
 * and prints one line. They share no state, so neither depends on the other having run.
 */
#include "transportlimits.h"

#include "benchaddress.h"
#include "benchclient.h"
#include "deployment.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

void slowHeaders(const QString &provider, int port, const QString &database)
{
    Deployment deployment(
        provider, {QStringLiteral("slow"), database, 1, false}, port - 1, QString());
    if (!deployment.ok())
        return;
    std::vector<std::unique_ptr<Connection>> slow;
    for (int i = 0; i < 40; ++i) {
        auto c = std::make_unique<Connection>(benchAddress(), deployment.port());
        if (c->open()) {
            // The header block lacks its closing blank line, so the request stays incomplete
            // however many header lines follow.
            const char start[] = "GET /korvoview/v2/health HTTP/1.1\r\nHost: slow\r\n";
            c->sendAll(start, sizeof start - 1);
            slow.push_back(std::move(c));
        }
    }
    std::atomic<bool> done {false};
    // The thread uses slow and done by reference, so it must be joined before they go out of
    // scope. Nothing is added to slow once it runs.
    std::thread dribble([&] {
        while (!done) {
            for (auto &c : slow)
                c->sendAll("X-Slow: 1\r\n", 11);
            // The one-second pause is cut into ten naps so that done is noticed within about 100
            // ms.
            for (int i = 0; i < 10 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> latencies;
    int failed = 0;
    constexpr int REAL = 20;
    for (int i = 0; i < REAL; ++i) {
        Connection c(benchAddress(), deployment.port());
        c.setTimeout(2);
        const auto sent = Clock::now();
        const int status = c.exchange(
            "GET /korvoview/v2/health HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        // Only answers with status 200 enter the latencies, so p50 and max say nothing about the
        // requests counted in failed.
        if (status == 200)
            latencies.push_back(ms);
        else
            ++failed;
    }
    done = true;
    dribble.join();
    std::sort(latencies.begin(), latencies.end());
    std::printf("40 slow-header connections: %zu of %d real requests answered, p50 %.2f ms, "
                "max %.2f ms%s\n",
        latencies.size(), REAL, percentile(latencies, 0.5),
        latencies.empty() ? 0.0 : latencies.back(),
        failed ? " (the rest got no answer within 2 s)" : "");
}

void hugeBody(const QString &provider, int port, const QString &database)
{
    Deployment deployment(
        provider, {QStringLiteral("huge"), database, 1, false}, port - 1, QString());
    if (!deployment.ok())
        return;
    Connection c(benchAddress(), deployment.port());
    c.open();
    const std::size_t size = 10 * 1024 * 1024;
    const std::string head = "POST /korvoview/" + benchResultType()
        + "/ HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: "
        + std::to_string(size) + "\r\n\r\n";
    c.sendAll(head.data(), head.size());
    // A server that refuses at the headers answers before the body; one that reads it all
    // answers after.
    pollfd ready {c.fd(), POLLIN, 0};
    int status = -1;
    if (::poll(&ready, 1, 500) == 1) {
        status = c.readResponse();
    } else {
        std::string body = "{\"system_test_code\":\"" + probeCodes().front() + "\",\"pad\":\"";
        // The filler brings the body to exactly the announced Content-Length; the 2 taken off are
        // the closing quote and brace.
        body += std::string(size - body.size() - 2, 'x') + "\"}";
        c.sendAll(body.data(), body.size());
        status = c.readResponse();
    }
    std::printf("a 10 MB result body: HTTP %d\n", status);
}
