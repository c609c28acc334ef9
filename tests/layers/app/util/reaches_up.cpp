// A bottom-layer file that reaches up: the include check must refuse the second include only.
#include "app/util/path.hpp"
#include "app/web/api.hpp"
