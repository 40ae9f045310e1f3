// SPDX-License-Identifier: MIT
// The connection server: how long httpd_stop takes to return on an idle running server.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "httpd.h"

namespace
{

void *no_conn_init(void *opaque, const unsigned char *, int, const unsigned char *, int)
{
    return opaque;
}
void no_conn_request(void *, http_request_t *, http_response_t **) {}
void no_conn_destroy(void *) {}
void no_log(int, const char *) {}

void BM_httpd_stop(benchmark::State &state)
{
    logger_t *logger = logger_init();
    logger_set_callback(logger, no_log);
    httpd_callbacks_t callbacks = {};
    callbacks.conn_init = no_conn_init;
    callbacks.conn_request = no_conn_request;
    callbacks.conn_destroy = no_conn_destroy;
    httpd_t *httpd = httpd_init(logger, &callbacks, 1, 1);
    for (auto _ : state) {
        unsigned short port = 0;
        if (httpd_start(httpd, &port) != httpd_start_result::started) {
            state.SkipWithError("httpd_start failed");
            break;
        }
        // Long enough for the server thread to settle into its wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto begin = std::chrono::steady_clock::now();
        httpd_stop(httpd);
        std::chrono::duration<double> taken = std::chrono::steady_clock::now() - begin;
        state.SetIterationTime(taken.count());
    }
    httpd_destroy(httpd);
    logger_destroy(logger);
}
BENCHMARK(BM_httpd_stop)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
