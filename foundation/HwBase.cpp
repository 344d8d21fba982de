/*
 * Starts both shared handlers as null and replaces a null class name.
 */
#include "HwBase.h"

HwBase::EventHandler HwBase::m_EventHandler = nullptr;
HwBase::MediaHandler HwBase::m_MediaHandler = nullptr;

HwBase::HwBase(const char* className) : TarnCounter(className ? className : "HwBase") {}

HwBase::~HwBase() = default;
