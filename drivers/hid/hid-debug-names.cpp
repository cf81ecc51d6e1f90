// Names the HID debugging files print: input event codes per event type
// and usage ids per usage page.
#include "hid-debug.h"

namespace hid_names {

constexpr name_entry k_sync_codes[] = {
    {0, "Report"}, {1, "Config"}, {2, "MT Report"},
};
constexpr name_entry k_key_codes[] = {
    {0, "Reserved"}, {1, "Esc"}, {2, "1"}, {3, "2"}, {4, "3"}, {5, "4"}, {6, "5"}, {7, "6"}, {8, "7"}, {9, "8"},
    {10, "9"}, {11, "0"}, {12, "Minus"}, {13, "Equal"}, {14, "Backspace"}, {15, "Tab"}, {16, "Q"}, {17, "W"},
    {18, "E"}, {19, "R"}, {20, "T"}, {21, "Y"}, {22, "U"}, {23, "I"}, {24, "O"}, {25, "P"}, {26, "LeftBrace"},
    {27, "RightBrace"}, {28, "Enter"}, {29, "LeftControl"}, {30, "A"}, {31, "S"}, {32, "D"}, {33, "F"}, {34, "G"},
    {35, "H"}, {36, "J"}, {37, "K"}, {38, "L"}, {39, "Semicolon"}, {40, "Apostrophe"}, {41, "Grave"},
    {42, "LeftShift"}, {43, "BackSlash"}, {44, "Z"}, {45, "X"}, {46, "C"}, {47, "V"}, {48, "B"}, {49, "N"},
    {50, "M"}, {51, "Comma"}, {52, "Dot"}, {53, "Slash"}, {54, "RightShift"}, {55, "KPAsterisk"}, {56, "LeftAlt"},
    {57, "Space"}, {58, "CapsLock"}, {59, "F1"}, {60, "F2"}, {61, "F3"}, {62, "F4"}, {63, "F5"}, {64, "F6"},
    {65, "F7"}, {66, "F8"}, {67, "F9"}, {68, "F10"}, {69, "NumLock"}, {70, "ScrollLock"}, {71, "KP7"}, {72, "KP8"},
    {73, "KP9"}, {74, "KPMinus"}, {75, "KP4"}, {76, "KP5"}, {77, "KP6"}, {78, "KPPlus"}, {79, "KP1"}, {80, "KP2"},
    {81, "KP3"}, {82, "KP0"}, {83, "KPDot"}, {85, "Zenkaku/Hankaku"}, {86, "102nd"}, {87, "F11"}, {88, "F12"},
    {89, "RO"}, {90, "Katakana"}, {91, "HIRAGANA"}, {92, "Henkan"}, {93, "Katakana/Hiragana"}, {94, "Muhenkan"},
    {95, "KPJpComma"}, {96, "KPEnter"}, {97, "RightCtrl"}, {98, "KPSlash"}, {99, "SysRq"}, {100, "RightAlt"},
    {101, "LineFeed"}, {102, "Home"}, {103, "Up"}, {104, "PageUp"}, {105, "Left"}, {106, "Right"}, {107, "End"},
    {108, "Down"}, {109, "PageDown"}, {110, "Insert"}, {111, "Delete"}, {112, "Macro"}, {113, "Mute"},
    {114, "VolumeDown"}, {115, "VolumeUp"}, {116, "Power"}, {117, "KPEqual"}, {118, "KPPlusMinus"}, {119, "Pause"},
    {121, "KPComma"}, {122, "Hangeul"}, {123, "Hanja"}, {124, "Yen"}, {125, "LeftMeta"}, {126, "RightMeta"},
    {127, "Compose"}, {128, "Stop"}, {129, "Again"}, {130, "Props"}, {131, "Undo"}, {132, "Front"}, {133, "Copy"},
    {134, "Open"}, {135, "Paste"}, {136, "Find"}, {137, "Cut"}, {138, "Help"}, {139, "Menu"}, {140, "Calc"},
    {141, "Setup"}, {142, "Sleep"}, {143, "WakeUp"}, {144, "File"}, {145, "SendFile"}, {146, "DeleteFile"},
    {147, "X-fer"}, {148, "Prog1"}, {149, "Prog2"}, {150, "WWW"}, {151, "MSDOS"}, {152, "Coffee"},
    {153, "Direction"}, {154, "CycleWindows"}, {155, "Mail"}, {156, "Bookmarks"}, {157, "Computer"}, {158, "Back"},
    {159, "Forward"}, {160, "CloseCD"}, {161, "EjectCD"}, {162, "EjectCloseCD"}, {163, "NextSong"},
    {164, "PlayPause"}, {165, "PreviousSong"}, {166, "StopCD"}, {167, "Record"}, {168, "Rewind"}, {169, "Phone"},
    {170, "ISOKey"}, {171, "Config"}, {172, "HomePage"}, {173, "Refresh"}, {174, "Exit"}, {175, "Move"},
    {176, "Edit"}, {177, "ScrollUp"}, {178, "ScrollDown"}, {179, "KPLeftParenthesis"}, {180, "KPRightParenthesis"},
    {181, "New"}, {182, "Redo"}, {183, "F13"}, {184, "F14"}, {185, "F15"}, {186, "F16"}, {187, "F17"},
    {188, "F18"}, {189, "F19"}, {190, "F20"}, {191, "F21"}, {192, "F22"}, {193, "F23"}, {194, "F24"},
    {200, "PlayCD"}, {201, "PauseCD"}, {202, "Prog3"}, {203, "Prog4"}, {205, "Suspend"}, {206, "Close"},
    {207, "Play"}, {208, "FastForward"}, {209, "BassBoost"}, {210, "Print"}, {211, "HP"}, {212, "Camera"},
    {213, "Sound"}, {214, "Question"}, {215, "Email"}, {216, "Chat"}, {217, "Search"}, {218, "Connect"},
    {219, "Finance"}, {220, "Sport"}, {221, "Shop"}, {222, "AlternateErase"}, {223, "Cancel"},
    {224, "BrightnessDown"}, {225, "BrightnessUp"}, {226, "Media"}, {227, "SwitchVideoMode"},
    {228, "KbdIlluminationToggle"}, {229, "KbdIlluminationDown"}, {230, "KbdIlluminationUp"}, {231, "Send"},
    {232, "Reply"}, {233, "ForwardMail"}, {234, "Save"}, {235, "Documents"}, {240, "Unknown"},
    {244, "BrightnessAuto"}, {256, "Btn0"}, {257, "Btn1"}, {258, "Btn2"}, {259, "Btn3"}, {260, "Btn4"},
    {261, "Btn5"}, {262, "Btn6"}, {263, "Btn7"}, {264, "Btn8"}, {265, "Btn9"}, {272, "LeftBtn"}, {273, "RightBtn"},
    {274, "MiddleBtn"}, {275, "SideBtn"}, {276, "ExtraBtn"}, {277, "ForwardBtn"}, {278, "BackBtn"},
    {279, "TaskBtn"}, {288, "Trigger"}, {289, "ThumbBtn"}, {290, "ThumbBtn2"}, {291, "TopBtn"}, {292, "TopBtn2"},
    {293, "PinkieBtn"}, {294, "BaseBtn"}, {295, "BaseBtn2"}, {296, "BaseBtn3"}, {297, "BaseBtn4"},
    {298, "BaseBtn5"}, {299, "BaseBtn6"}, {303, "BtnDead"}, {304, "BtnA"}, {305, "BtnB"}, {306, "BtnC"},
    {307, "BtnX"}, {308, "BtnY"}, {309, "BtnZ"}, {310, "BtnTL"}, {311, "BtnTR"}, {312, "BtnTL2"}, {313, "BtnTR2"},
    {314, "BtnSelect"}, {315, "BtnStart"}, {316, "BtnMode"}, {317, "BtnThumbL"}, {318, "BtnThumbR"},
    {320, "ToolPen"}, {321, "ToolRubber"}, {322, "ToolBrush"}, {323, "ToolPencil"}, {324, "ToolAirbrush"},
    {325, "ToolFinger"}, {326, "ToolMouse"}, {327, "ToolLens"}, {330, "Touch"}, {331, "Stylus"}, {332, "Stylus2"},
    {333, "ToolDoubleTap"}, {334, "ToolTripleTap"}, {335, "ToolQuadrupleTap"}, {336, "WheelBtn"}, {337, "Gear up"},
    {352, "Ok"}, {353, "Select"}, {354, "Goto"}, {355, "Clear"}, {356, "Power2"}, {357, "Option"}, {358, "Info"},
    {359, "Time"}, {360, "Vendor"}, {361, "Archive"}, {362, "Program"}, {363, "Channel"}, {364, "Favorites"},
    {365, "EPG"}, {366, "PVR"}, {367, "MHP"}, {368, "Language"}, {369, "Title"}, {370, "Subtitle"}, {371, "Angle"},
    {372, "Zoom"}, {373, "Mode"}, {374, "Keyboard"}, {375, "Screen"}, {376, "PC"}, {377, "TV"}, {378, "TV2"},
    {379, "VCR"}, {380, "VCR2"}, {381, "Sat"}, {382, "Sat2"}, {383, "CD"}, {384, "Tape"}, {385, "Radio"},
    {386, "Tuner"}, {387, "Player"}, {388, "Text"}, {389, "DVD"}, {390, "Aux"}, {391, "MP3"}, {392, "Audio"},
    {393, "Video"}, {394, "Directory"}, {395, "List"}, {396, "Memo"}, {397, "Calendar"}, {398, "Red"},
    {399, "Green"}, {400, "Yellow"}, {401, "Blue"}, {402, "ChannelUp"}, {403, "ChannelDown"}, {404, "First"},
    {405, "Last"}, {406, "AB"}, {407, "Next"}, {408, "Restart"}, {409, "Slow"}, {410, "Shuffle"}, {411, "Break"},
    {412, "Previous"}, {413, "Digits"}, {414, "TEEN"}, {415, "TWEN"}, {432, "SpellCheck"}, {433, "Logoff"},
    {448, "DeleteEOL"}, {449, "DeleteEOS"}, {450, "InsertLine"}, {451, "DeleteLine"}, {464, "Fn"}, {465, "Fn+ESC"},
    {466, "Fn+F1"}, {467, "Fn+F2"}, {468, "Fn+F3"}, {469, "Fn+F4"}, {470, "Fn+F5"}, {471, "Fn+F6"}, {472, "Fn+F7"},
    {473, "Fn+F8"}, {474, "Fn+F9"}, {475, "Fn+F10"}, {476, "Fn+F11"}, {477, "Fn+F12"}, {478, "Fn+1"},
    {479, "Fn+2"}, {480, "Fn+D"}, {481, "Fn+E"}, {482, "Fn+F"}, {483, "Fn+S"}, {484, "Fn+B"}, {544, "BtnDPadUp"},
    {545, "BtnDPadDown"}, {546, "BtnDPadLeft"}, {547, "BtnDPadRight"}, {576, "ButtonConfig"}, {577, "TaskManager"},
    {578, "Journal"}, {579, "ControlPanel"}, {580, "AppSelect"}, {581, "ScreenSaver"}, {582, "VoiceCommand"},
    {592, "BrightnessMin"}, {593, "BrightnessMax"}, {608, "KbdInputAssistPrev"}, {609, "KbdInputAssistNext"},
    {610, "KbdInputAssistPrevGroup"}, {611, "KbdInputAssistNextGroup"}, {612, "KbdInputAssistAccept"},
    {613, "KbdInputAssistCancel"},
};
constexpr name_entry k_relative_codes[] = {
    {0, "X"}, {1, "Y"}, {2, "Z"}, {3, "Rx"}, {4, "Ry"}, {5, "Rz"}, {6, "HWheel"}, {7, "Dial"}, {8, "Wheel"},
    {9, "Misc"},
};
constexpr name_entry k_absolute_codes[] = {
    {0, "X"}, {1, "Y"}, {2, "Z"}, {3, "Rx"}, {4, "Ry"}, {5, "Rz"}, {6, "Throttle"}, {7, "Rudder"}, {8, "Wheel"},
    {9, "Gas"}, {10, "Brake"}, {16, "Hat0X"}, {17, "Hat0Y"}, {18, "Hat1X"}, {19, "Hat1Y"}, {20, "Hat2X"},
    {21, "Hat2Y"}, {22, "Hat3X"}, {23, "Hat 3Y"}, {24, "Pressure"}, {25, "Distance"}, {26, "XTilt"}, {27, "YTilt"},
    {28, "ToolWidth"}, {32, "Volume"}, {40, "Misc"}, {48, "MTMajor"}, {49, "MTMinor"}, {50, "MTMajorW"},
    {51, "MTMinorW"}, {52, "MTOrientation"}, {53, "MTPositionX"}, {54, "MTPositionY"}, {55, "MTToolType"},
    {56, "MTBlobID"},
};
constexpr name_entry k_misc_codes[] = {
    {0, "Serial"}, {1, "Pulseled"}, {2, "Gesture"}, {3, "RawData"},
};
constexpr name_entry k_led_codes[] = {
    {0, "NumLock"}, {1, "CapsLock"}, {2, "ScrollLock"}, {3, "Compose"}, {4, "Kana"}, {5, "Sleep"}, {6, "Suspend"},
    {7, "Mute"}, {8, "Misc"},
};
constexpr name_entry k_repeat_codes[] = {
    {0, "Delay"}, {1, "Period"},
};
constexpr name_entry k_sound_codes[] = {
    {0, "Click"}, {1, "Bell"}, {2, "Tone"},
};

constexpr code_table kCodeTables[] = {
    {0, k_sync_codes, sizeof k_sync_codes / sizeof *k_sync_codes},
    {1, k_key_codes, sizeof k_key_codes / sizeof *k_key_codes},
    {2, k_relative_codes, sizeof k_relative_codes / sizeof *k_relative_codes},
    {3, k_absolute_codes, sizeof k_absolute_codes / sizeof *k_absolute_codes},
    {4, k_misc_codes, sizeof k_misc_codes / sizeof *k_misc_codes},
    {17, k_led_codes, sizeof k_led_codes / sizeof *k_led_codes},
    {20, k_repeat_codes, sizeof k_repeat_codes / sizeof *k_repeat_codes},
    {18, k_sound_codes, sizeof k_sound_codes / sizeof *k_sound_codes},
};

constexpr name_entry k_page_0001[] = {
    {0x1, "Pointer"}, {0x2, "Mouse"}, {0x4, "Joystick"}, {0x5, "GamePad"}, {0x6, "Keyboard"}, {0x7, "Keypad"},
    {0x8, "MultiAxis"}, {0x30, "X"}, {0x31, "Y"}, {0x32, "Z"}, {0x33, "Rx"}, {0x34, "Ry"}, {0x35, "Rz"},
    {0x36, "Slider"}, {0x37, "Dial"}, {0x38, "Wheel"}, {0x39, "HatSwitch"}, {0x3a, "CountedBuffer"},
    {0x3b, "ByteCount"}, {0x3c, "MotionWakeup"}, {0x3d, "Start"}, {0x3e, "Select"}, {0x40, "Vx"}, {0x41, "Vy"},
    {0x42, "Vz"}, {0x43, "Vbrx"}, {0x44, "Vbry"}, {0x45, "Vbrz"}, {0x46, "Vno"}, {0x80, "SystemControl"},
    {0x81, "SystemPowerDown"}, {0x82, "SystemSleep"}, {0x83, "SystemWakeUp"}, {0x84, "SystemContextMenu"},
    {0x85, "SystemMainMenu"}, {0x86, "SystemAppMenu"}, {0x87, "SystemMenuHelp"}, {0x88, "SystemMenuExit"},
    {0x89, "SystemMenuSelect"}, {0x8a, "SystemMenuRight"}, {0x8b, "SystemMenuLeft"}, {0x8c, "SystemMenuUp"},
    {0x8d, "SystemMenuDown"}, {0x90, "D-PadUp"}, {0x91, "D-PadDown"}, {0x92, "D-PadRight"}, {0x93, "D-PadLeft"},
};
constexpr name_entry k_page_0002[] = {
    {0xb0, "Aileron"}, {0xb1, "AileronTrim"}, {0xb2, "Anti-Torque"}, {0xb3, "Autopilot"}, {0xb4, "Chaff"},
    {0xb5, "Collective"}, {0xb6, "DiveBrake"}, {0xb7, "ElectronicCountermeasures"}, {0xb8, "Elevator"},
    {0xb9, "ElevatorTrim"}, {0xba, "Rudder"}, {0xbb, "Throttle"}, {0xbc, "FlightCommunications"},
    {0xbd, "FlareRelease"}, {0xbe, "LandingGear"}, {0xbf, "ToeBrake"},
};
constexpr name_entry k_page_0006[] = {
    {0x20, "BatteryStrength"}, {0x21, "WirelessChannel"}, {0x22, "WirelessID"}, {0x23, "DiscoverWirelessControl"},
    {0x24, "SecurityCodeCharacterEntered"}, {0x25, "SecurityCodeCharactedErased"}, {0x26, "SecurityCodeCleared"},
};
constexpr name_entry k_page_0008[] = {
    {0x1, "NumLock"}, {0x2, "CapsLock"}, {0x3, "ScrollLock"}, {0x4, "Compose"}, {0x5, "Kana"},
    {0x4b, "GenericIndicator"},
};
constexpr name_entry k_page_000c[] = {
    {0x238, "HorizontalWheel"},
};
constexpr name_entry k_page_000d[] = {
    {0x1, "Digitizer"}, {0x2, "Pen"}, {0x3, "LightPen"}, {0x4, "TouchScreen"}, {0x5, "TouchPad"}, {0x20, "Stylus"},
    {0x21, "Puck"}, {0x22, "Finger"}, {0x30, "TipPressure"}, {0x31, "BarrelPressure"}, {0x32, "InRange"},
    {0x33, "Touch"}, {0x34, "UnTouch"}, {0x35, "Tap"}, {0x39, "TabletFunctionKey"}, {0x3a, "ProgramChangeKey"},
    {0x3c, "Invert"}, {0x42, "TipSwitch"}, {0x43, "SecondaryTipSwitch"}, {0x44, "BarrelSwitch"}, {0x45, "Eraser"},
    {0x46, "TabletPick"}, {0x47, "Confidence"}, {0x48, "Width"}, {0x49, "Height"}, {0x51, "ContactID"},
    {0x52, "InputMode"}, {0x53, "DeviceIndex"}, {0x54, "ContactCount"}, {0x55, "ContactMaximumNumber"},
    {0x5a, "SecondaryBarrelSwitch"}, {0x5b, "TransducerSerialNumber"},
};
constexpr name_entry k_page_0020[] = {
    {0x1, "Sensor"}, {0x10, "Biometric"}, {0x11, "BiometricHumanPresence"}, {0x12, "BiometricHumanProximity"},
    {0x13, "BiometricHumanTouch"}, {0x20, "Electrical"}, {0x21, "ElectricalCapacitance"},
    {0x22, "ElectricalCurrent"}, {0x23, "ElectricalPower"}, {0x24, "ElectricalInductance"},
    {0x25, "ElectricalResistance"}, {0x26, "ElectricalVoltage"}, {0x27, "ElectricalPoteniometer"},
    {0x28, "ElectricalFrequency"}, {0x29, "ElectricalPeriod"}, {0x30, "Environmental"},
    {0x31, "EnvironmentalAtmosphericPressure"}, {0x32, "EnvironmentalHumidity"},
    {0x33, "EnvironmentalTemperature"}, {0x34, "EnvironmentalWindDirection"}, {0x35, "EnvironmentalWindSpeed"},
    {0x40, "Light"}, {0x41, "LightAmbientLight"}, {0x42, "LightConsumerInfrared"}, {0x50, "Location"},
    {0x51, "LocationBroadcast"}, {0x52, "LocationDeadReckoning"}, {0x53, "LocationGPS"}, {0x54, "LocationLookup"},
    {0x55, "LocationOther"}, {0x56, "LocationStatic"}, {0x57, "LocationTriangulation"}, {0x60, "Mechanical"},
    {0x61, "MechanicalBooleanSwitch"}, {0x62, "MechanicalBooleanSwitchArray"},
    {0x63, "MechanicalMultivalueSwitch"}, {0x64, "MechanicalForce"}, {0x65, "MechanicalPressure"},
    {0x66, "MechanicalStrain"}, {0x67, "MechanicalWeight"}, {0x68, "MechanicalHapticVibrator"},
    {0x69, "MechanicalHallEffectSwitch"}, {0x70, "Motion"}, {0x71, "MotionAccelerometer1D"},
    {0x72, "MotionAccelerometer2D"}, {0x73, "MotionAccelerometer3D"}, {0x74, "MotionGyrometer1D"},
    {0x75, "MotionGyrometer2D"}, {0x76, "MotionGyrometer3D"}, {0x77, "MotionMotionDetector"},
    {0x78, "MotionSpeedometer"}, {0x79, "MotionAccelerometer"}, {0x7a, "MotionGyrometer"}, {0x80, "Orientation"},
    {0x81, "OrientationCompass1D"}, {0x82, "OrientationCompass2D"}, {0x83, "OrientationCompass3D"},
    {0x84, "OrientationInclinometer1D"}, {0x85, "OrientationInclinometer2D"}, {0x86, "OrientationInclinometer3D"},
    {0x87, "OrientationDistance1D"}, {0x88, "OrientationDistance2D"}, {0x89, "OrientationDistance3D"},
    {0x8a, "OrientationDeviceOrientation"}, {0x8b, "OrientationCompass"}, {0x8c, "OrientationInclinometer"},
    {0x8d, "OrientationDistance"}, {0x90, "Scanner"}, {0x91, "ScannerBarcode"}, {0xa0, "Time"},
    {0xa1, "TimeAlarmTimer"}, {0xa2, "TimeRealTimeClock"}, {0xe0, "Other"}, {0xe1, "OtherCustom"},
    {0xe2, "OtherGeneric"}, {0xe3, "OtherGenericEnumerator"},
};
constexpr name_entry k_page_0084[] = {
    {0x2, "PresentStatus"}, {0x3, "ChangeStatus"}, {0x4, "UPS"}, {0x5, "PowerSupply"}, {0x10, "BatterySystem"},
    {0x11, "BatterySystemID"}, {0x12, "Battery"}, {0x13, "BatteryID"}, {0x14, "Charger"}, {0x15, "ChargerID"},
    {0x16, "PowerConverter"}, {0x17, "PowerConverterID"}, {0x18, "OutletSystem"}, {0x19, "OutletSystemID"},
    {0x1a, "Input"}, {0x1b, "InputID"}, {0x1c, "Output"}, {0x1d, "OutputID"}, {0x1e, "Flow"}, {0x1f, "FlowID"},
    {0x20, "Outlet"}, {0x21, "OutletID"}, {0x22, "Gang"}, {0x24, "PowerSummary"}, {0x25, "PowerSummaryID"},
    {0x30, "Voltage"}, {0x31, "Current"}, {0x32, "Frequency"}, {0x33, "ApparentPower"}, {0x35, "PercentLoad"},
    {0x40, "ConfigVoltage"}, {0x41, "ConfigCurrent"}, {0x43, "ConfigApparentPower"}, {0x53, "LowVoltageTransfer"},
    {0x54, "HighVoltageTransfer"}, {0x56, "DelayBeforeStartup"}, {0x57, "DelayBeforeShutdown"}, {0x58, "Test"},
    {0x5a, "AudibleAlarmControl"}, {0x60, "Present"}, {0x61, "Good"}, {0x62, "InternalFailure"},
    {0x65, "Overload"}, {0x66, "OverCharged"}, {0x67, "OverTemperature"}, {0x68, "ShutdownRequested"},
    {0x69, "ShutdownImminent"}, {0x6b, "SwitchOn/Off"}, {0x6c, "Switchable"}, {0x6d, "Used"}, {0x6e, "Boost"},
    {0x73, "CommunicationLost"}, {0xfd, "iManufacturer"}, {0xfe, "iProduct"}, {0xff, "iSerialNumber"},
};
constexpr name_entry k_page_0085[] = {
    {0x1, "SMBBatteryMode"}, {0x2, "SMBBatteryStatus"}, {0x3, "SMBAlarmWarning"}, {0x4, "SMBChargerMode"},
    {0x5, "SMBChargerStatus"}, {0x6, "SMBChargerSpecInfo"}, {0x7, "SMBSelectorState"}, {0x8, "SMBSelectorPresets"},
    {0x9, "SMBSelectorInfo"}, {0x29, "RemainingCapacityLimit"}, {0x2c, "CapacityMode"},
    {0x42, "BelowRemainingCapacityLimit"}, {0x44, "Charging"}, {0x45, "Discharging"}, {0x4b, "NeedReplacement"},
    {0x66, "RemainingCapacity"}, {0x68, "RunTimeToEmpty"}, {0x6a, "AverageTimeToFull"}, {0x83, "DesignCapacity"},
    {0x85, "ManufacturerDate"}, {0x89, "iDeviceChemistry"}, {0x8b, "Rechargeable"}, {0x8f, "iOEMInformation"},
    {0x8d, "CapacityGranularity1"}, {0xd0, "ACPresent"},
};

constexpr page_table kPages[] = {
    {0x0, "Undefined", nullptr, 0},
    {0x1, "GenericDesktop", k_page_0001, sizeof k_page_0001 / sizeof *k_page_0001},
    {0x2, "Simulation", k_page_0002, sizeof k_page_0002 / sizeof *k_page_0002},
    {0x6, "GenericDeviceControls", k_page_0006, sizeof k_page_0006 / sizeof *k_page_0006},
    {0x7, "Keyboard", nullptr, 0},
    {0x8, "LED", k_page_0008, sizeof k_page_0008 / sizeof *k_page_0008},
    {0x9, "Button", nullptr, 0},
    {0xa, "Ordinal", nullptr, 0},
    {0xc, "Consumer", k_page_000c, sizeof k_page_000c / sizeof *k_page_000c},
    {0xd, "Digitizers", k_page_000d, sizeof k_page_000d / sizeof *k_page_000d},
    {0xf, "PhysicalInterfaceDevice", nullptr, 0},
    {0x20, "Sensor", k_page_0020, sizeof k_page_0020 / sizeof *k_page_0020},
    {0x84, "Power Device", k_page_0084, sizeof k_page_0084 / sizeof *k_page_0084},
    {0x85, "Battery System", k_page_0085, sizeof k_page_0085 / sizeof *k_page_0085},
    {0xffff, "Vendor-specific-FF", nullptr, 0},
};

const code_table* code_tables(unsigned* n) {
    *n = sizeof kCodeTables / sizeof *kCodeTables;
    return kCodeTables;
}

const page_table* pages(unsigned* n) {
    *n = sizeof kPages / sizeof *kPages;
    return kPages;
}

}  // namespace hid_names
