/*
 * Refuses a payment whose price is not above zero: 1 cent passes, 0 and -1 give kInvalidInput.
 */
#include "internal/payment/price_guard.h"

#include "internal/apperr/apperr.h"

namespace zentora::payment {

bool IsShownPrice(int64_t cent) { return cent > 0; }

Result<void> RequireShownPrice(int64_t cent) {
  if (IsShownPrice(cent)) return Ok();
  return Fail(Error::Coded(apperr::kInvalidInput, "请先确认费用后再支付"));
}

}  // namespace zentora::payment
