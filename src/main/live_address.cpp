/*
 * Keeps the live window's address, its port and a one-shot starting-page flag in one mutex-guarded
 * record reached through a shared pointer. Setting an address clears the flag, and
 * take_starting_page reads and clears it, so it answers true at most once per
 * expect_starting_page.
 */
#include "main/live_address.h"

#include "support/home_origin.h"

#include <utility>

namespace app {

LiveAddress::LiveAddress()
    : m_record(std::make_shared<Record>())
{
}

void LiveAddress::set_live_address(std::string address, std::uint16_t port)
{
    std::lock_guard lock(m_record->mutex);
    m_record->address = std::move(address);
    m_record->port = port;
    m_record->starting_page_expected = false;
}

void LiveAddress::set_live_home_address(std::uint16_t port)
{
    set_live_address("http://127.0.0.1:" + std::to_string(port), port);
}

std::string LiveAddress::get_live_address() const
{
    std::lock_guard lock(m_record->mutex);
    return m_record->address;
}

std::uint16_t LiveAddress::live_port() const
{
    std::lock_guard lock(m_record->mutex);
    return m_record->port;
}

void LiveAddress::expect_starting_page()
{
    std::lock_guard lock(m_record->mutex);
    m_record->starting_page_expected = true;
}

bool LiveAddress::take_starting_page()
{
    std::lock_guard lock(m_record->mutex);
    return std::exchange(m_record->starting_page_expected, false);
}

bool LiveAddress::matches_live_address(std::string_view url) const
{
    auto address = get_live_address();
    // An empty address never matches any URL.
    if (address.empty())
        return false;
    // normalize_origin refuses a URL that carries a user name or password.
    auto origin = support::normalize_origin(url);
    // Only an exact match of the normalized origin counts; a URL that fails to normalize never
    // matches.
    return origin && *origin == address;
}

}
