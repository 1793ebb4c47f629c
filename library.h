#pragma once

namespace tolvo {}
