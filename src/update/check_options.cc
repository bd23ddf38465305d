/*
 * Stores each step in the caller's outcome before the callback sees it.
 */
#include "update/check_options.h"

namespace corvanix {

void reportStep(const CheckOptions& options, CheckOutcome& outcome, CheckOutcome::Stage stage,
                const std::string& unit) {
  outcome.stage = stage;
  // An omitted unit clears the previous step's.
  outcome.unit = unit;
  if (options.onStep) options.onStep(outcome);
}

}  // namespace corvanix
