object Main: TMain
  Left = 0
  Top = 0
  BorderIcons = [biSystemMenu, biMinimize]
  BorderStyle = bsSingle
  Caption = 'QL502_Example'
  ClientHeight = 183
  ClientWidth = 284
  Color = clBtnFace
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clTeal
  Font.Height = -13
  Font.Name = 'MS Sans Serif'
  Font.Style = [fsBold]
  Icon = 'MAINICON'
  OldCreateOrder = False
  Position = poDesktopCenter
  OnCreate = FormCreate
  PixelsPerInch = 96
  TextHeight = 16
  object StatusBar: TStatusBar
    Left = 0
    Top = 164
    Width = 284
    Height = 19
    Panels = <>
    SimplePanel = True
  end
  object STATE_ON: TButton
    Left = 8
    Top = 8
    Width = 129
    Height = 49
    Caption = 'Включить!'
    TabOrder = 1
    OnClick = STATE__ON
  end
  object STATE_OFF: TButton
    Left = 144
    Top = 8
    Width = 129
    Height = 49
    Caption = 'Выключить!'
    TabOrder = 2
    OnClick = STATE__OFF
  end
  object STATE_READ: TButton
    Left = 8
    Top = 64
    Width = 265
    Height = 57
    Caption = 'Прочитать!'
    TabOrder = 3
    OnClick = STATE__READ
  end
  object WWW: TButton
    Left = 8
    Top = 128
    Width = 265
    Height = 25
    Caption = 'Инфо'
    TabOrder = 4
    OnClick = WWWClick
  end
  object HidDeviceController: TJvHidDeviceController
    OnArrival = USB_CONNECT
    OnRemoval = USB_DISCONNECT
  end
end
