/*
 * Implements the two halves of a busy state: begin() refuses while any action runs, and a Flight
 * clears the state when it lands, is moved over or is destroyed, but only while its owner lives.
 */
#include "ui_core/controller_base.h"

namespace tessarn::app {

Flight::Flight(Flight&& other) noexcept
    : m_owner(std::move(other.m_owner)), m_state(std::exchange(other.m_state, nullptr)) {}

Flight& Flight::operator=(Flight&& other) noexcept {
    if (this != &other) {
        // The action this flight held ends before it takes over the other's.
        land();
        m_owner = std::move(other.m_owner);
        m_state = std::exchange(other.m_state, nullptr);
    }
    return *this;
}

void Flight::land() {
    BusyState* state = std::exchange(m_state, nullptr);
    // A controller that went away mid-flight took its state with it.
    if (state && m_owner) state->set(0);
}

Flight BusyState::begin(int action) {
    if (m_action != 0 || action == 0) return {};
    set(action);
    return Flight(m_owner, this);
}

void BusyState::set(int action) {
    if (m_action == action) return;
    m_action = action;
    if (m_changed) m_changed();
}

}  // namespace tessarn::app
