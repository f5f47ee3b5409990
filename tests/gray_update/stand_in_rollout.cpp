/*
 * Runs a loopback HTTPS server that plays a scripted rollout service for tests. The constructor
 * makes a P-256 authority and a server certificate for the given host. It writes the authority to
 * a PEM file a client can trust, binds a kernel-chosen loopback port and starts one jthread
 * running serve. serve accepts connections one at a time and passes each to handle, which reads
 * one request, records it under m_mutex, copies the current script under that lock and writes the
 * script's reply. That reply may come in two parts or be followed by a stall. verified_claim is a
 * separate static check of a signed claim body using libsodium.
 */
#include "gray_update/stand_in_rollout.h"

#include "gray_update/machine_identity.h"
#include "support/json.h"
#include "support/sigpipe_blocked.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Any failed setup step ends the process with abort after printing the step's name and OpenSSL's
// error queue, so code after a require call never continues with a failed result.
void require(bool ok, char const* what)
{
    if (!ok) {
        std::fprintf(stderr, "stand-in rollout: %s failed\n", what);
        ERR_print_errors_fp(stderr);
        std::abort();
    }
}

EVP_PKEY* new_key()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    require(key != nullptr, "EVP_EC_gen");
    return key;
}

// The context names both issuer and subject because the key-identifier extensions read their keys
// from them. X509_add_ext stores its own copy, so the built extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, char const* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr, "X509V3_EXT_conf_nid");
    require(X509_add_ext(cert, extension, -1) == 1, "X509_add_ext");
    X509_EXTENSION_free(extension);
}

// With a null issuer the certificate is self-signed: its issuer name is its own subject, signer is
// the certificate itself, and issuer_key must be its own key. Authorities get CA:TRUE and
// certificate-signing key usage. Leaf certificates get CA:FALSE, serverAuth and a DNS subject
// alternative name for host; authorities ignore host.
X509* new_certificate(char const* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial,
    bool authority, std::string const& host)
{
    X509* cert = X509_new();
    require(cert != nullptr, "X509_new");
    // Version value 2 encodes an X.509 v3 certificate, which is what allows the extensions below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour before now to a day after.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>(common_name), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert;
    // The subject key identifier goes in before the authority key identifier: for a self-signed
    // certificate keyid:always reads the identifier from the signer, which is this certificate.
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
    add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
    if (authority) {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert, signer, NID_subject_alt_name, ("DNS:" + host).c_str());
    }
    require(X509_sign(cert, issuer_key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

// Polls in 20 ms slices so a stop request is seen within about one slice; answers false only once
// stop has been requested.
bool wait_readable(int fd, std::stop_token const& stop)
{
    while (!stop.stop_requested()) {
        pollfd waiting { fd, POLLIN, 0 };
        if (::poll(&waiting, 1, 20) > 0)
            return true;
    }
    return false;
}

// ASCII-only lowercasing, so "Content-Length" becomes "content-length" and other bytes stay as
// they are.
std::string lower(std::string text)
{
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    }
    return text;
}

// head_end is the index of the blank line's "\r\n\r\n". The request line splits at its first two
// spaces, so "GET /x HTTP/1.1" gives method GET and path /x; fewer than two spaces yields nullopt.
// Each header line splits at its first colon. Its value loses leading spaces and is appended under
// its lowercased name, so repeated headers keep their order. Lines without a colon are skipped.
// The body is everything after the four separator bytes.
std::optional<StandInRollout::Request> parse_request(std::string const& raw, std::size_t head_end)
{
    StandInRollout::Request request;
    auto first_end = raw.find("\r\n");
    auto line = raw.substr(0, first_end);
    auto space = line.find(' ');
    auto second = line.find(' ', space + 1);
    if (space == std::string::npos || second == std::string::npos)
        return std::nullopt;
    request.method = line.substr(0, space);
    request.path = line.substr(space + 1, second - space - 1);
    std::size_t at = first_end + 2;
    while (at < head_end) {
        auto end = raw.find("\r\n", at);
        auto header = raw.substr(at, end - at);
        at = end + 2;
        auto colon = header.find(':');
        if (colon == std::string::npos)
            continue;
        auto value = header.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        request.headers[lower(header.substr(0, colon))].push_back(value);
    }
    request.body = raw.substr(head_end + 4);
    return request;
}

}

// Owns the server SSL_CTX and frees it on destruction; the header only declares this type.
struct StandInRollout::Tls {
    SSL_CTX* context = nullptr;
    ~Tls() { SSL_CTX_free(context); }
};

StandInRollout::StandInRollout(std::string host, std::filesystem::path const& folder)
    : m_tls(std::make_unique<Tls>())
    , m_host(std::move(host))
    , m_ca_file(folder / "stand-in-ca.pem")
{
    EVP_PKEY* ca_key = new_key();
    // The authority gets serial 1 and the server serial 2, and the server certificate is signed
    // with the authority's key.
    X509* ca = new_certificate("Parvel test authority", ca_key, nullptr, ca_key, 1, true, m_host);
    EVP_PKEY* server_key = new_key();
    X509* server = new_certificate(m_host.c_str(), server_key, ca, ca_key, 2, false, m_host);
    // Only the authority is written to disk. A client that trusts this file and routes m_host
    // through connect_to accepts the server certificate.
    FILE* out = std::fopen(m_ca_file.c_str(), "w");
    require(out != nullptr && PEM_write_X509(out, ca) == 1, "writing the authority");
    std::fclose(out);

    m_tls->context = SSL_CTX_new(TLS_server_method());
    require(m_tls->context != nullptr, "SSL_CTX_new");
    require(SSL_CTX_use_certificate(m_tls->context, server) == 1, "SSL_CTX_use_certificate");
    require(SSL_CTX_use_PrivateKey(m_tls->context, server_key) == 1, "SSL_CTX_use_PrivateKey");
    // The context holds its own references to the server certificate and key, so all four local
    // objects can be released here.
    X509_free(server);
    X509_free(ca);
    EVP_PKEY_free(server_key);
    EVP_PKEY_free(ca_key);

    // The zeroed address has port 0, so the kernel chooses one; getsockname reads the chosen port
    // back into m_port.
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    require(m_listener >= 0 && ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::listen(m_listener, 16) == 0,
        "listening");
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Until set_script is called, every request is answered with a 404.
    m_script = [](Request const&) { return Reply { http(404) }; };
    // The thread starts last, once every member that serve and handle touch is set.
    m_thread = std::jthread([this](std::stop_token stop) { serve(stop); });
}

StandInRollout::~StandInRollout()
{
    // Stop is requested first so the poll loops in serve and handle end within one slice. The
    // listener is closed only after the thread has finished with it.
    m_thread.request_stop();
    m_thread.join();
    ::close(m_listener);
}

void StandInRollout::set_script(Script script)
{
    std::lock_guard lock(m_mutex);
    m_script = std::move(script);
}

std::vector<StandInRollout::Request> StandInRollout::requests()
{
    std::lock_guard lock(m_mutex);
    // Answers a copy taken under the lock, so the caller can read it while the server thread keeps
    // appending.
    return m_requests;
}

std::size_t StandInRollout::request_count()
{
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

// Builds the status line with reason phrase "Scripted" and a Connection: close header.
// Content-Length follows unless with_length is false or the status is 204 or 304, then the
// caller's headers. For example, http(200, {}, "ok") gives "HTTP/1.1 200 Scripted\r\nConnection:
// close\r\nContent-Length: 2\r\n\r\nok".
std::string StandInRollout::http(int status, std::vector<std::string> headers, std::string body, bool with_length)
{
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nConnection: close\r\n";
    if (with_length && status != 204 && status != 304)
        reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (auto const& header : headers)
        reply += header + "\r\n";
    return reply + "\r\n" + body;
}

void StandInRollout::serve(std::stop_token stop)
{
    // With SIGPIPE blocked, writing to a client that has hung up returns an error instead of
    // ending the test process.
    test_support::block_sigpipe_in_this_thread();
    while (wait_readable(m_listener, stop)) {
        // Connections are handled one at a time on this thread, so a stalled reply holds off later
        // clients until it ends.
        int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        // A 10-second receive timeout makes a client that never completes its request end the read
        // loop with an error.
        timeval limit { 10, 0 };
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        handle(connection, stop);
        ::close(connection);
    }
}

// Serves exactly one request per connection. After the TLS handshake it reads until the head and
// Content-Length bytes of body are present. For example, a head whose separator starts at index
// 100 with Content-Length 5 needs at least 109 bytes. A read error or close before then ends the
// connection with no record and no reply.
void StandInRollout::handle(int connection, std::stop_token const& stop)
{
    SSL* ssl = SSL_new(m_tls->context);
    SSL_set_fd(ssl, connection);
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
    }
    std::string raw;
    char buffer[16384];
    std::optional<Request> request;
    for (;;) {
        // The head is parsed again after each read until enough body has arrived.
        auto head_end = raw.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            std::size_t body_length = 0;
            auto parsed = parse_request(raw, head_end);
            if (parsed && !parsed->header("content-length").empty())
                body_length = std::stoul(parsed->header("content-length"));
            if (raw.size() >= head_end + 4 + body_length) {
                request = std::move(parsed);
                break;
            }
        }
        int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got <= 0)
            break;
        raw.append(buffer, static_cast<std::size_t>(got));
    }
    if (request) {
        // The script is copied under the lock and called outside it, so set_script and requests
        // never wait on a running script.
        Script script;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(*request);
            script = m_script;
        }
        auto reply = script(*request);
        auto write_all = [&](std::string const& bytes) {
            // Writes in chunks of at most 64 KiB so each length fits SSL_write's int; answers
            // false at the first failed write.
            for (std::size_t at = 0; at < bytes.size();) {
                int wrote = SSL_write(
                    ssl, bytes.data() + at, static_cast<int>(std::min<std::size_t>(bytes.size() - at, 65536)));
                if (wrote <= 0)
                    return false;
                at += static_cast<std::size_t>(wrote);
            }
            return true;
        };
        // rest is sent only if bytes went out whole and only after gap_after, waited in 5 ms
        // sleeps that end early on a stop request.
        if (write_all(reply.bytes) && !reply.rest.empty()) {
            auto until = std::chrono::steady_clock::now() + reply.gap_after;
            while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            (void)write_all(reply.rest);
        }
        // A stall keeps the connection open until the peer closes its side, seen as POLLRDHUP, or
        // a stop is requested.
        if (reply.stall) {
            while (!stop.stop_requested()) {
                pollfd waiting { connection, POLLRDHUP, 0 };
                if (::poll(&waiting, 1, 20) > 0)
                    break; // the client gave up
            }
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
}

// Returns nullopt unless the body is a JSON object with exactly these keys in this order:
// machine_code, version, issued_at, nonce, signature. issued_at must be an unsigned number.
// machine_code must be "linux-" followed by 64 hex digits of an Ed25519 public key. nonce must
// have 32 characters and signature 128 hex digits.
std::optional<std::string> StandInRollout::verified_claim(std::string const& body)
{
    auto parsed = support::parse_ordered_json_strict(body);
    if (parsed.is_error() || !parsed.value().is_object())
        return std::nullopt;
    auto const& claim = parsed.value();
    std::vector<std::string> keys;
    for (auto const& [key, value] : claim.items())
        keys.push_back(key);
    // The ordered strict parse keeps member order, so this comparison rejects reordered, missing
    // or extra keys.
    if (keys != std::vector<std::string> { "machine_code", "version", "issued_at", "nonce", "signature" })
        return std::nullopt;
    if (!claim["issued_at"].is_number_unsigned())
        return std::nullopt;
    auto code = claim["machine_code"].get<std::string>();
    auto signature_hex = claim["signature"].get<std::string>();
    auto nonce = claim["nonce"].get<std::string>();
    std::string const prefix = "linux-";
    std::array<unsigned char, 32> public_key {};
    std::array<unsigned char, 64> signature {};
    std::size_t length = 0;
    if (!code.starts_with(prefix) || code.size() != prefix.size() + 64 || nonce.size() != 32
        || signature_hex.size() != 128)
        return std::nullopt;
    // length must show that the decodes produced all 32 and all 64 bytes.
    if (sodium_hex2bin(public_key.data(), 32, code.c_str() + prefix.size(), 64, nullptr, &length, nullptr) != 0
        || length != 32
        || sodium_hex2bin(signature.data(), 64, signature_hex.c_str(), 128, nullptr, &length, nullptr) != 0
        || length != 64)
        return std::nullopt;
    // The signed message joins five parts with newlines: claim_context_line, the machine code, the
    // version, issued_at in decimal and the nonce. The signature must verify over exactly these
    // bytes.
    std::string message = std::string(gray_update::claim_context_line) + "\n" + code + "\n"
        + claim["version"].get<std::string>() + "\n" + std::to_string(claim["issued_at"].get<std::uint64_t>()) + "\n"
        + nonce;
    if (crypto_sign_verify_detached(
            signature.data(), reinterpret_cast<unsigned char const*>(message.data()), message.size(), public_key.data())
        != 0)
        return std::nullopt;
    return code;
}
