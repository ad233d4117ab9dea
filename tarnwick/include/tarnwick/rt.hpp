#pragma once

#include <tarnwick/rt/blocking.hpp>
#include <tarnwick/rt/channel.hpp>
#include <tarnwick/rt/interval.hpp>
#include <tarnwick/rt/mutex.hpp>
#include <tarnwick/rt/notify.hpp>
#include <tarnwick/rt/runtime.hpp>
#include <tarnwick/rt/task.hpp>
#include <tarnwick/rt/watch.hpp>
