#include "standin.h"

namespace tarn::standin {

void RegisterIngestRoutes(httplib::Server&, const Options&) {}

}  // namespace tarn::standin
