// SPDX-License-Identifier: MIT
// The request object: a typical ANNOUNCE with its SDP body, parsed from one received chunk into a
// request object (creation, parsing, destruction), and a large body arriving in small pieces, in
// bytes per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "http_request.h"

namespace
{

std::string announce_request()
{
    const std::string sdp = "v=0\r\n"
                            "o=iTunes 3413821438 0 IN IP4 192.168.1.2\r\n"
                            "s=iTunes\r\n"
                            "c=IN IP4 192.168.1.10\r\n"
                            "t=0 0\r\n"
                            "m=audio 0 RTP/AVP 96\r\n"
                            "a=rtpmap:96 AppleLossless\r\n"
                            "a=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n"
                            "a=rsaaeskey:" +
                            std::string(342, 'K') +
                            "\r\n"
                            "a=aesiv:" +
                            std::string(22, 'V') + "\r\n";
    return "ANNOUNCE rtsp://192.168.1.10/3413821438 RTSP/1.0\r\n"
           "CSeq: 2\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: " +
           std::to_string(sdp.size()) +
           "\r\n"
           "User-Agent: iTunes/12.2 (Macintosh; OS X 10.10.4)\r\n"
           "Client-Instance: 56B29BB6CB904862\r\n"
           "DACP-ID: 56B29BB6CB904862\r\n"
           "Active-Remote: 1986535575\r\n"
           "\r\n" +
           sdp;
}

void BM_parse_rtsp_request(benchmark::State &state)
{
    const std::string request = announce_request();
    const int length = static_cast<int>(request.size());
    for (auto _ : state) {
        http_request_t *parsed = http_request_init(1);
        int consumed = http_request_add_data(parsed, request.data(), length);
        if (consumed != length || !http_request_is_complete(parsed)) {
            state.SkipWithError("ANNOUNCE not parsed");
            http_request_destroy(parsed);
            break;
        }
        benchmark::DoNotOptimize(http_request_get_header(parsed, "Content-Type"));
        http_request_destroy(parsed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
    state.counters["request_bytes"] = length;
}
BENCHMARK(BM_parse_rtsp_request);

// A cover-art sized body as the connection server hands it over: in pieces of its receive buffer
// (1024 bytes). Growing the body by exactly each piece would copy it once per piece.
void BM_parse_body_in_pieces(benchmark::State &state)
{
    const size_t body_length = static_cast<size_t>(state.range(0));
    const std::string request = "SET_PARAMETER rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 9\r\n"
                                "Content-Type: image/jpeg\r\nContent-Length: " +
                                std::to_string(body_length) + "\r\n\r\n" + std::string(body_length, 'j');
    constexpr size_t piece = 1024;
    for (auto _ : state) {
        http_request_t *parsed = http_request_init(1);
        for (size_t at = 0; at < request.size(); at += piece)
            http_request_add_data(parsed, request.data() + at,
                                  static_cast<int>(std::min(piece, request.size() - at)));
        int datalen = 0;
        benchmark::DoNotOptimize(http_request_get_data(parsed, &datalen));
        if (!http_request_is_complete(parsed) || datalen != static_cast<int>(body_length)) {
            state.SkipWithError("body not parsed");
            http_request_destroy(parsed);
            break;
        }
        http_request_destroy(parsed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(request.size()));
}
BENCHMARK(BM_parse_body_in_pieces)->Arg(256 << 10)->Arg(4 << 20);

} // namespace
