// Every text the status line can show, the connection text with the longest ID: what the width
// tests of both front ends put on the line.
#pragma once

inline constexpr const char* kStatusTexts[] = {
    "Программа запущена",
    "USB-устройство ID=4294967295 подключено",
    "USB-устройство извлечено",
    "Ошибка извлечения USB-устройства",
    "Ошибка подключения к USB-устройству.",
    "Ошибка записи в USB-устройство",
    "Ошибка чтения из USB-устройства",
    "Ошибка чтения FAMILY",
    "Ошибка чтения ID устройства",
    "Ошибка записи PORT",
    "Ошибка чтения PORT",
    "Нагрузка включена",
    "Нагрузка отключена",
};
