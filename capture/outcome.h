#pragma once

namespace capture {

// What the helper does after handling one event: carry on, or end the process with a status.
class Outcome {
public:
    static Outcome go_on() { return Outcome(false, 0); }
    static Outcome end(int status) { return Outcome(true, status); }
    static Outcome fail() { return end(1); }

    bool is_end() const { return m_end; }
    int status() const { return m_status; }
    bool operator==(Outcome const&) const = default;

private:
    Outcome(bool end, int status)
        : m_end(end)
        , m_status(status)
    {
    }

    bool m_end;
    int m_status;
};

}
