// A handler that may use the asset store but looks inside it: the include check must refuse it.
#include "app/web/assets/asset_store.hpp"
#include "app/web/assets/asset_store_detail.hpp"
