// The toolkit for writing the system's Python objects in C++; see docs/architecture.md.
#pragma once

#include "support/arguments.hpp"
#include "support/base64.hpp"
#include "support/declared.hpp"
#include "support/errors.hpp"
#include "support/fast_function.hpp"
#include "support/files.hpp"
#include "support/function.hpp"
#include "support/heap_type.hpp"
#include "support/imports.hpp"
#include "support/lookup.hpp"
#include "support/module.hpp"
#include "support/names.hpp"
#include "support/objects.hpp"
#include "support/operators.hpp"
#include "support/predicates.hpp"
#include "support/threads.hpp"
