// How the agent reports a running registration on the control channel: the workflow hands out its
// whole list of steps after every change, and the channel carries one progress record per change,
// naming the step the user is waiting for.
#pragma once

#include <optional>
#include <vector>

#include "ipc/protocol.h"
#include "registration/registration.h"

namespace tarn::agent {

// The progress record for one state of the step list: the first step that is not complete (the
// last step when all are), its 0-based index, the number of steps, its name and detail, and its
// status as "pending", "in_progress" or "complete". nullopt for an empty list.
std::optional<ipc::RegisterProgress> ProgressReport(
    const std::vector<registration::StepInfo>& steps);

}  // namespace tarn::agent
