/*
 * Enters the main branch first, so it takes number 0, and works out the next transaction time.
 */
#include "core/store_state.h"

#include "core/temporal_event.h"

namespace taverin {

StoreState::StoreState() {
  branches.enter(kMainBranch);
}

time_point StoreState::next_transaction_time() const {
  const time_point clock = system_clock_now();
  return clock > high_water_mark ? clock : next_microsecond_after(high_water_mark);
}

}  // namespace taverin
