#pragma once
// Forms in one include.
#include "vel_core/forms/field.h"
#include "vel_core/forms/form.h"
#include "vel_core/forms/messages.h"
#include "vel_core/forms/model_form.h"
#include "vel_core/forms/widget.h"
