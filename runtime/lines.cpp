/*
 * Line-based standard input and output for the modes that speak JSON lines, with every input line
 * recorded in the run's transcript. StdinReader buffers reads from descriptor 0 and hands out
 * lines, and parse_checked_line checks the JSON form of each one. answer and finish then shape the
 * reply and the exit as a ReplyScript, read from a control section, directs. finish takes the
 * StdinReader the mode has been reading from, so drain sees only the unread rest.
 */
#include "runtime/lines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace runtime {

namespace {

bool is_valid_utf8(std::string const& text)
{
    // Dumping a JSON string throws on invalid UTF-8, so the library's own check decides validity.
    try {
        (void)Json(text).dump();
        return true;
    } catch (Json::exception const&) {
        return false;
    }
}

std::string to_hex(std::string const& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// The connector's credential arrives in its configuration line; the transcript keeps only its
// length, as the line is otherwise recorded as it came.
std::string without_secrets(std::string const& line)
{
    auto value = Json::parse(line, nullptr, false);
    if (!value.is_object())
        return line;
    auto token = value.find("token");
    if (token == value.end() || !token->is_string())
        return line;
    *token = "<" + std::to_string(token->get_ref<std::string const&>().size()) + " bytes>";
    return dump_compact(value);
}

void record_stdin_line(RunContext const& context, std::string const& line, bool complete)
{
    Json event = { { "event", "stdin" }, { "line", without_secrets(line) }, { "complete", complete } };
    // Lines that are not valid UTF-8 also get a hex copy of their bytes.
    if (!is_valid_utf8(line))
        event["hex"] = to_hex(line);
    record(context, std::move(event));
}

}

bool StdinReader::fill(int timeout_ms)
{
    pollfd pfd { .fd = 0, .events = POLLIN, .revents = 0 };
    // ready == 0 means only a timeout; with a timeout of -1 this branch is never reached.
    int ready = poll(&pfd, 1, timeout_ms);
    if (ready == 0) {
        m_timed_out = true;
        return false;
    }
    // Interrupted waits and reads give true, so callers loop again without taking them as data or
    // as end of input.
    if (ready < 0 && errno == EINTR)
        return true;
    char chunk[8192];
    ssize_t got = read(0, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR)
        return true;
    // End of input and a read error both mark the stream as ended, which later calls see through
    // m_at_end.
    if (got <= 0) {
        m_at_end = true;
        record(m_context, { { "event", "stdin_end" } });
        return false;
    }
    m_buffer.append(chunk, static_cast<size_t>(got));
    return true;
}

std::optional<std::string> StdinReader::take_buffered_line()
{
    auto newline = m_buffer.find('\n');
    if (newline == std::string::npos)
        return std::nullopt;
    // Bytes after the newline stay buffered for the next call; a carriage return before it stays
    // part of the line.
    std::string line = m_buffer.substr(0, newline);
    m_buffer.erase(0, newline + 1);
    record_stdin_line(m_context, line, true);
    return line;
}

std::optional<std::string> StdinReader::read_line()
{
    m_timed_out = false;
    while (true) {
        if (auto line = take_buffered_line())
            return line;
        if (!m_at_end) {
            // Blocks with no limit until more bytes or end of input arrive.
            fill(-1);
            continue;
        }
        if (m_buffer.empty())
            return std::nullopt;
        // The unterminated rest is handed out once; emptying the buffer makes the next call return
        // none.
        std::string rest = std::move(m_buffer);
        m_buffer.clear();
        record_stdin_line(m_context, rest, false);
        return rest;
    }
}

std::optional<std::string> StdinReader::read_line_for(std::chrono::milliseconds limit)
{
    m_timed_out = false;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (auto line = take_buffered_line())
            return line;
        // After end of input the buffer can hold only an unterminated piece, which read_line hands
        // out without waiting.
        if (m_at_end)
            return read_line();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            m_timed_out = true;
            return std::nullopt;
        }
        // fill gives false both on timeout and at end of input; only a timeout returns here, and
        // the end case loops back to the branch above.
        if (!fill(static_cast<int>(left.count())) && m_timed_out)
            return std::nullopt;
    }
}

void StdinReader::drain()
{
    // read_line records each line itself, so looping until it gives none is all the draining
    // needed.
    while (read_line()) { }
}

std::optional<Json> parse_checked_line(RunContext const& context, std::string const& line, std::string const& what)
{
    Json value = Json::parse(line, nullptr, false);
    if (value.is_discarded()) {
        record_violation(context, what + " is not JSON");
        return std::nullopt;
    }
    // Writing the value again and comparing bytes catches spacing and member order; the value is
    // still returned after such a violation.
    if (dump_compact(value) != line)
        record_violation(context, what + " is not compact JSON with members in byte order");
    return value;
}

bool write_out(std::string const& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // Writes straight to descriptor 1; with SIGPIPE ignored in main, a closed reader shows up
        // as a failed write.
        ssize_t wrote = write(1, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

bool write_json_line(Json const& value)
{
    return write_out(dump_compact(value) + "\n");
}

ReplyScript ReplyScript::from(Json const& section)
{
    ReplyScript script;
    // Missing members keep their defaults; nlohmann's value() throws if a member is present with
    // the wrong type.
    script.delay_ms = section.value("delay_ms", 0);
    script.silent = section.value("silent", false);
    script.hang = section.value("hang", false);
    if (section.contains("reply"))
        script.reply = section["reply"];
    // A raw member that is not a string is ignored.
    if (auto raw = section.find("raw"); raw != section.end() && raw->is_string())
        script.raw = raw->get<std::string>();
    script.before_lines = section.value("before_lines", std::vector<std::string> {});
    script.extra_lines = section.value("extra_lines", std::vector<std::string> {});
    script.exit_code = section.value("exit_code", 0);
    script.exit_after_reply = section.value("exit_after_reply", false);
    script.ignore_eof = section.value("ignore_eof", false);
    return script;
}

void sleep_ms(int ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void hang_forever()
{
    while (true)
        pause();
}

void answer(ReplyScript const& script, Json const& usual)
{
    // hang is checked before the delay, so a hanging script writes nothing, not even before_lines.
    if (script.hang)
        hang_forever();
    sleep_ms(script.delay_ms);
    for (auto const& line : script.before_lines)
        write_out(line + "\n");
    // raw takes precedence over silent and reply; before_lines and extra_lines are written even
    // when silent is set.
    if (script.raw)
        write_out(*script.raw);
    else if (!script.silent)
        write_json_line(script.reply ? *script.reply : usual);
    for (auto const& line : script.extra_lines)
        write_out(line + "\n");
}

void finish(RunContext const& context, StdinReader& input, ReplyScript const& script)
{
    // Without exit_after_reply the process reads to end of input first, so the peer decides when
    // it ends; ignore_eof then keeps it alive after that.
    if (!script.exit_after_reply) {
        input.drain();
        if (script.ignore_eof)
            hang_forever();
    }
    record(context, { { "event", "exit" }, { "code", script.exit_code } });
    std::exit(script.exit_code);
}

}
