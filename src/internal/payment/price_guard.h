// The price guard every payment passes, whichever door it comes through (a
// view, a tool, a bound method): a payment carries the price the user was
// shown, in cents, and a price of 0 or less was never shown, so nothing is
// sent for it.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace zentora::payment {

// Whether `cent` can be a price the user was shown (above 0).
bool IsShownPrice(int64_t cent);

// Nothing for a shown price; otherwise 1001 "请先确认费用后再支付".
Result<void> RequireShownPrice(int64_t cent);

}  // namespace zentora::payment
