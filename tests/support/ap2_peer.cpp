// SPDX-License-Identifier: MIT
#include "support/ap2_peer.h"

#include "pair_setup.h"
#include "secure_channel.h"
#include "srp_client.h"
#include "tlv8.h"

#include <plist/plist.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

namespace ap2_peer
{

namespace
{

// Acts as the sending end of a session over one RTSP connection. Client::pair runs two clear
// exchanges and, once the receiver's proof matches, creates channel_; from then on its presence
// makes request, frames_of and read_response use encrypted frames instead of plain text. Outgoing
// text is sealed and handed to plain_, while incoming bytes are decrypted into received_ until a
// whole message can be taken. The free functions need no Client: they build property list bodies,
// read replies and seal audio packets.
struct plist_free_t {
    void operator()(plist_t node) const { plist_free(node); }
};
using plist_ptr = std::unique_ptr<void, plist_free_t>;

// Takes ownership of root and frees it before testing for failure, so callers must not use or free
// the tree afterwards. The buffer from libplist is copied and then released.
Bytes to_binary(plist_t root)
{
    char *data = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &data, &length);
    plist_free(root);
    if (!data) throw std::runtime_error("plist_to_bin failed");
    Bytes out(data, data + length);
    free(data);
    return out;
}

std::string text_of(const Bytes &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

// The result is the 12-byte header, the ciphertext with its 16-byte tag, and 8 nonce bytes: a
// 100-byte payload makes a 136-byte packet. Callers must not repeat a nonce under one key.
Bytes seal_packet(const Bytes &rtp, const Key &key, uint64_t nonce)
{
    // Without this test the size minus 12 below would wrap around to a huge length.
    if (rtp.size() < 12) throw std::runtime_error("an RTP packet has a 12-byte header");
    std::array<uint8_t, 12> full_nonce{};
    // The counter fills bytes 4 to 11, lowest byte first, after four zero bytes. Nonce 0x0102
    // gives 02 01 at bytes 4 and 5. Only these eight bytes are sent, as the first four are
    // constant.
    for (int i = 0; i < 8; i++)
        full_nonce[4 + i] = static_cast<uint8_t>(nonce >> (8 * i));
    Bytes sealed;
    // The authenticated header bytes are the timestamp and SSRC. The sequence number in bytes 2
    // and 3 is outside them, so changing it does not break the tag.
    if (!chacha20_poly1305_seal(key, full_nonce, std::span(rtp.data() + 4, 8),
                                std::span(rtp.data() + 12, rtp.size() - 12), sealed))
        throw std::runtime_error("sealing failed");
    Bytes out(12 + sealed.size() + 8);
    std::memcpy(out.data(), rtp.data(), 12);
    std::memcpy(out.data() + 12, sealed.data(), sealed.size());
    std::memcpy(out.data() + 12 + sealed.size(), full_nonce.data() + 4, 8);
    return out;
}

// Each new node passes to the dictionary when it is set, and to_binary then frees the whole tree.
Bytes session_body(uint16_t timing_port, const std::string &protocol)
{
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "deviceID", plist_new_string("2C:61:F3:B6:64:C1"));
    plist_dict_set_item(root, "sessionUUID", plist_new_string("8EB266BA-B741-40C5-8213-4B7A38DF8773"));
    plist_dict_set_item(root, "timingPort", plist_new_uint(timing_port));
    plist_dict_set_item(root, "timingProtocol", plist_new_string(protocol.c_str()));
    return to_binary(root);
}

// Only the control port, key, spf, sr and type follow the arguments. The format and latency
// entries are fixed, so passing another sample_rate leaves them unchanged.
Bytes stream_body(uint16_t control_port, const Key &shk, uint32_t frames_per_packet, uint32_t sample_rate,
                  uint32_t type)
{
    plist_t stream = plist_new_dict();
    plist_dict_set_item(stream, "audioFormat", plist_new_uint(262144));
    plist_dict_set_item(stream, "audioMode", plist_new_string("default"));
    plist_dict_set_item(stream, "controlPort", plist_new_uint(control_port));
    plist_dict_set_item(stream, "ct", plist_new_uint(2));
    plist_dict_set_item(stream, "isMedia", plist_new_bool(1));
    plist_dict_set_item(stream, "latencyMax", plist_new_uint(88200));
    plist_dict_set_item(stream, "latencyMin", plist_new_uint(11025));
    plist_dict_set_item(stream, "shk",
                        plist_new_data(reinterpret_cast<const char *>(shk.data()), shk.size()));
    plist_dict_set_item(stream, "spf", plist_new_uint(frames_per_packet));
    plist_dict_set_item(stream, "sr", plist_new_uint(sample_rate));
    plist_dict_set_item(stream, "type", plist_new_uint(type));
    plist_dict_set_item(stream, "supportsDynamicStreamID", plist_new_bool(0));
    plist_dict_set_item(stream, "streamConnectionID", plist_new_uint(1185403117));
    // The stream is wrapped in an array even though there is just one, the same shape
    // reply_integers looks for in replies.
    plist_t streams = plist_new_array();
    plist_array_append_item(streams, stream);
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "streams", streams);
    return to_binary(root);
}

// The root is an array of strings, not a dictionary; no addresses give an empty array.
Bytes peers_body(const std::vector<std::string> &addresses)
{
    plist_t root = plist_new_array();
    for (const std::string &address : addresses)
        plist_array_append_item(root, plist_new_string(address.c_str()));
    return to_binary(root);
}

// A body that does not parse, or whose root is not a dictionary, gives an empty map, so a caller
// sees missing keys instead of an exception.
std::map<std::string, uint64_t> reply_integers(const std::string &body)
{
    std::map<std::string, uint64_t> out;
    plist_t root = nullptr;
    plist_from_bin(body.data(), static_cast<uint32_t>(body.size()), &root);
    // Frees the tree on every return path. The nodes fetched below belong to it and must not be
    // freed separately.
    const plist_ptr owner(root);
    if (!root || plist_get_node_type(root) != PLIST_DICT) return out;
    // Copies the integer entries of one dictionary and skips other types. An entry "dataPort" in
    // the first stream is stored as "streams.dataPort", so it cannot overwrite a top-level one.
    auto read = [&out](plist_t dict, const std::string &prefix) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(dict, &it);
        for (;;) {
            char *key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(dict, it, &key, &value);
            // A null key marks the end of the dictionary, and must be tested before value is used.
            if (!key) break;
            if (plist_get_node_type(value) == PLIST_UINT) {
                uint64_t number = 0;
                plist_get_uint_val(value, &number);
                out[prefix + key] = number;
            }
            // The caller owns each key string, and the iterator freed after the loop.
            free(key);
        }
        free(it);
    };
    read(root, "");
    plist_t streams = plist_dict_get_item(root, "streams");
    if (streams && plist_get_node_type(streams) == PLIST_ARRAY && plist_array_get_size(streams) > 0) {
        plist_t first = plist_array_get_item(streams, 0);
        if (plist_get_node_type(first) == PLIST_DICT) read(first, "streams.");
    }
    return out;
}

// Holds both directions of the encrypted connection. The header only declares it, which keeps
// secure_channel.h out of the files that include it.
struct Client::Channel {
    secure_reader reader;
    secure_writer writer;
    // The sender writes with the key the receiver reads with, and the other way round.
    explicit Channel(const Keys &keys) : reader(keys.replies), writer(keys.requests) {}
};

Client::Client(uint16_t port) : plain_(port) {}

// Defined here because destroying the unique_ptr needs the complete Channel type.
Client::~Client() = default;

int Client::fd() const
{
    return plain_.fd();
}

// Goes through request(), so the body is framed or clear according to the channel, and the CSeq
// advances as for other requests.
std::optional<rtsp_peer::Response> Client::pair_setup_request(const Bytes &body)
{
    return request("POST", "/pair-setup",
                   {{"X-Apple-HKP", "4"}, {"Content-Type", "application/octet-stream"}}, text_of(body));
}

// Every failure returns before the keys or channel are touched, so the connection stays in the
// mode it was in.
bool Client::pair(const std::string &pin)
{
    const std::vector<tlv8_item> m1 = {
        {tlv_type::state, {pair_state::m1}}, {tlv_type::method, {0}}, {tlv_type::flags, {0x10}}};
    const std::optional<rtsp_peer::Response> m2 = pair_setup_request(*tlv8_encode(m1));
    if (!m2 || m2->status != 200) return false;
    const auto items =
        tlv8_decode(std::span(reinterpret_cast<const uint8_t *>(m2->body.data()), m2->body.size()));
    if (!items) return false;
    const Bytes *salt = tlv8_find(*items, tlv_type::salt);
    const Bytes *b_public = tlv8_find(*items, tlv_type::public_key);
    if (!salt || !b_public) return false;
    // The last argument is 32 fixed bytes instead of random ones, which suits repeatable tests.
    const srp_client::result srp = srp_client::compute(*salt, *b_public, pin, Bytes(32, 0x11));
    const std::vector<tlv8_item> m3 = {{tlv_type::state, {pair_state::m3}},
                                       {tlv_type::public_key, srp.a_public},
                                       {tlv_type::proof, srp.proof}};
    const std::optional<rtsp_peer::Response> m4 = pair_setup_request(*tlv8_encode(m3));
    if (!m4 || m4->status != 200) return false;
    const auto m4_items =
        tlv8_decode(std::span(reinterpret_cast<const uint8_t *>(m4->body.data()), m4->body.size()));
    const Bytes *proof = m4_items ? tlv8_find(*m4_items, tlv_type::proof) : nullptr;
    // The receiver's proof must match the one computed from the same exchange, which shows that it
    // knows the pin too.
    if (!proof || *proof != srp.server_proof) return false;
    const std::optional<control_keys> keys = control_keys::derive(srp.key);
    if (!keys) return false;
    keys_.requests = keys->requests;
    keys_.replies = keys->replies;
    // Created only after M4 has been read: with a channel present, M3 would go out in frames and
    // its answer would be expected in frames.
    channel_ = std::make_unique<Channel>(keys_);
    paired_ = true;
    return true;
}

// Before pairing the text is returned unchanged, so the result can be passed to send_raw in either
// state.
std::string Client::frames_of(const std::string &plaintext)
{
    if (!channel_) return plaintext;
    const auto sealed = channel_->writer.seal(
        std::span(reinterpret_cast<const uint8_t *>(plaintext.data()), plaintext.size()));
    if (!sealed) throw std::runtime_error("sealing failed");
    return text_of(*sealed);
}

// Writes the bytes exactly as given, even after pairing; text for an encrypted connection must go
// through frames_of first.
void Client::send_raw(const std::string &bytes)
{
    plain_.send_raw(bytes);
}

bool Client::ended_by_peer(std::chrono::milliseconds timeout)
{
    return plain_.ended_by_peer(timeout);
}

// The first request has CSeq 1, and the number advances even when no answer comes. The answer
// returned is simply the next one read; its CSeq is not compared.
std::optional<rtsp_peer::Response> Client::request(const std::string &method, const std::string &url,
                                                   Headers headers, const std::string &body,
                                                   std::chrono::milliseconds timeout)
{
    std::string text = method + " " + url + " RTSP/1.0\r\n";
    text += "CSeq: " + std::to_string(++cseq_) + "\r\n";
    for (const auto &[name, value] : headers)
        text += name + ": " + value + "\r\n";
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    if (!channel_) {
        plain_.send_raw(text);
        return plain_.read_response(timeout);
    }
    plain_.send_raw(frames_of(text));
    return read_response(timeout);
}

std::optional<rtsp_peer::Response> Client::read_response(std::chrono::milliseconds timeout)
{
    if (!channel_) return plain_.read_response(timeout);
    // One deadline covers all reads, so an answer arriving in small pieces cannot extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered data is tried before the socket, since one read may have brought several
        // answers. After a timeout a partial message stays in received_ for the next call.
        if (std::optional<std::string> message = rtsp_peer::take_message(received_))
            return rtsp_peer::parse_message(*message);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry = {plain_.fd(), POLLIN, 0};
        // The remaining time is tested first because a negative timeout would make poll wait
        // without limit. A poll error gives nullopt just as a timeout does.
        if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        uint8_t buffer[65536];
        const ssize_t n = recv(plain_.fd(), buffer, sizeof buffer, 0);
        // A closed connection also gives nullopt; ended_by_peer is the call that asks about that
        // case.
        if (n <= 0) return std::nullopt;
        std::vector<uint8_t> plaintext;
        if (channel_->reader.feed(std::span(buffer, static_cast<size_t>(n)), plaintext) !=
            secure_reader::status::ok)
            throw std::runtime_error("the receiver's frames do not decrypt");
        received_.append(plaintext.begin(), plaintext.end());
    }
}

} // namespace ap2_peer
