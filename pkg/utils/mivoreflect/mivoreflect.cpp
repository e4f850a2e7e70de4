#include "pkg/utils/mivoreflect/mivoreflect.h"
