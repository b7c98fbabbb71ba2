#include "standin.h"

namespace tarn::standin {

void RegisterApiRoutes(httplib::Server&, const Options&) {}

}  // namespace tarn::standin
