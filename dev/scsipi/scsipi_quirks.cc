// The quirk tables of the bus probes: units that need the mid-layer or their drivers to
// treat them specially, matched on their inquiry strings with scsipi_inqmatch. Strings are
// exactly as the units report them, trailing spaces included. On ATAPI the vendor column
// holds the drive's model name, the product column its serial number and the revision
// column its firmware revision.
#include "dev/scsipi/scsiconf.h"

constinit const scsi_quirk_inquiry_pattern scsi_quirk_patterns[119] = {
    {{5, 1, "CHINON  ", "CD-ROM CDS-431  ", ""}, 0x10},   // 1
    {{5, 1, "Chinon  ", "CD-ROM CDS-525  ", ""}, 0x10},   // 2
    {{5, 1, "CHINON  ", "CD-ROM CDS-535  ", ""}, 0x10},   // 3
    {{5, 1, "DEC     ", "RRD42   (C) DEC ", ""}, 0x10},   // 4
    {{5, 1, "DENON   ", "DRD-25X         ", "V"}, 0x10},   // 5
    {{5, 1, "GENERIC ", "CRD-BP2         ", ""}, 0x10},   // 6
    {{5, 1, "HP      ", "C4324/C4325     ", ""}, 0x10},   // 7
    {{5, 1, "IMS     ", "CDD521/10       ", "2.06"}, 0x10},   // 8
    {{5, 1, "MATSHITA", "CD-ROM CR-5XX   ", "1.0b"}, 0x10},   // 9
    {{5, 1, "MEDAVIS ", "RENO CD-ROMX2A  ", ""}, 0x10},   // 10
    {{5, 1, "MEDIAVIS", "CDR-H93MV       ", "1.3"}, 0x10},   // 11
    {{5, 1, "NEC     ", "CD-ROM DRIVE:55 ", ""}, 0x10},   // 12
    {{5, 1, "NEC     ", "CD-ROM DRIVE:83 ", ""}, 0x10},   // 13
    {{5, 1, "NEC     ", "CD-ROM DRIVE:84 ", ""}, 0x10},   // 14
    {{5, 1, "NEC     ", "CD-ROM DRIVE:841", ""}, 0x10},   // 15
    {{5, 1, "PIONEER ", "CD-ROM DR-124X  ", "1.01"}, 0x10},   // 16
    {{5, 1, "SONY    ", "CD-ROM CDU-541  ", ""}, 0x10},   // 17
    {{5, 1, "SONY    ", "CD-ROM CDU-55S  ", ""}, 0x10},   // 18
    {{5, 1, "SONY    ", "CD-ROM CDU-561  ", ""}, 0x10},   // 19
    {{5, 1, "SONY    ", "CD-ROM CDU-76S", ""}, 0x16},   // 20
    {{5, 1, "SONY    ", "CD-ROM CDU-8003A", ""}, 0x10},   // 21
    {{5, 1, "SONY    ", "CD-ROM CDU-8012 ", ""}, 0x10},   // 22
    {{5, 1, "TEAC    ", "CD-ROM          ", "1.06"}, 0x10},   // 23
    {{5, 1, "TEAC    ", "CD-ROM CD-56S   ", "1.0B"}, 0x10},   // 24
    {{5, 1, "TEXEL   ", "CD-ROM          ", "1.06"}, 0x10},   // 25
    {{5, 1, "TEXEL   ", "CD-ROM DM-XX24 K", "1.09"}, 0x10},   // 26
    {{5, 1, "TEXEL   ", "CD-ROM DM-XX24 K", "1.10"}, 0x10},   // 27
    {{5, 1, "TOSHIBA ", "XM-4101TASUNSLCD", "1755"}, 0x12},   // 28
    {{5, 1, "IBM     ", "CDRM00201     !F", "0724"}, 0x12},   // 29
    {{5, 1, "ShinaKen", "CD-ROM DM-3x1S", "1.04"}, 0x10},   // 30
    {{5, 1, "JVC     ", "R2626", ""}, 0x10},   // 31
    {{5, 1, "YAMAHA", "CRW8424S", ""}, 0x10},   // 32
    {{5, 1, "VMware", "Virtual", "1.0"}, 0x2080},   // 33
    {{0, 0, "MICROP  ", "1588-15MBSUN0669", ""}, 0x1},   // 34
    {{0, 0, "MICROP  ", "2217-15MQ1091501", ""}, 0x100},   // 35
    {{7, 1, "EPSON   ", "OMD-5010        ", "3.08"}, 0x10},   // 36
    {{0, 0, "TOSHIBA ", "CD-ROM XM-3401TA", "0283"}, 0x210},   // 37
    {{0, 0, "TOSHIBA ", "CD-ROM DRIVE:XM", "1971"}, 0x210},   // 38
    {{0, 0, "ADAPTEC ", "AEC-4412BD", "1.2A"}, 0x40},   // 39
    {{0, 0, "ADAPTEC ", "ACB-4000", ""}, 0x61},   // 40
    {{0, 0, "DEC     ", "RZ55     (C) DEC", ""}, 0x1},   // 41
    {{0, 0, "EMULEX  ", "MD21/S2     ESDI", "A00"}, 0x21},   // 42
    {{0, 0, "HITACHI", "DK515C", "CP16"}, 0x80},   // 43
    {{0, 0, "HITACHI", "DK515C", "CP15"}, 0x80},   // 44
    {{0, 0, "MICROP", "1548-15MZ1077801", "HZ2P"}, 0x8},   // 45
    {{0, 0, "HP      ", "C372", ""}, 0x8},   // 46
    {{0, 0, "IBMRAID ", "0662S", ""}, 0x1},   // 47
    {{0, 0, "IBM     ", "0663H", ""}, 0x1},   // 48
    {{0, 0, "IBM", "0664", ""}, 0x1},   // 49
    {{0, 0, "IBM     ", "DXHS36D", ""}, 0x180000},   // 50
    {{0, 0, "IBM     ", "H3171-S2", ""}, 0x11},   // 51
    {{0, 0, "IBM     ", "KZ-C", ""}, 0x1},   // 52
    {{0, 0, "", "DFRSS2F", ""}, 0x1},   // 53
    {{0, 1, "MPL     ", "MC-DISK-        ", ""}, 0x10},   // 54
    {{0, 0, "MAXTOR  ", "XT-3280         ", ""}, 0x10},   // 55
    {{0, 0, "MAXTOR  ", "XT-4380S        ", ""}, 0x10},   // 56
    {{0, 0, "MAXTOR  ", "MXT-1240S       ", ""}, 0x10},   // 57
    {{0, 0, "MAXTOR  ", "XT-4170S        ", ""}, 0x10},   // 58
    {{0, 0, "MAXTOR  ", "XT-8760S", ""}, 0x10},   // 59
    {{0, 0, "MAXTOR  ", "LXT-213S        ", ""}, 0x10},   // 60
    {{0, 0, "MAXTOR  ", "LXT-213S SUN0207", ""}, 0x10},   // 61
    {{0, 0, "MAXTOR  ", "LXT-200S        ", ""}, 0x10},   // 62
    {{0, 0, "MEGADRV ", "EV1000", ""}, 0x40},   // 63
    {{0, 0, "MICROP", "1991-27MZ", ""}, 0x8},   // 64
    {{0, 0, "MST     ", "SnapLink        ", ""}, 0x10},   // 65
    {{0, 0, "NEC     ", "D3847           ", "0307"}, 0x10},   // 66
    {{0, 0, "QUANTUM ", "ELS85S          ", ""}, 0x1},   // 67
    {{0, 0, "QUANTUM ", "LPS525S         ", ""}, 0x10},   // 68
    {{0, 0, "QUANTUM ", "P105S 910-10-94x", ""}, 0x10},   // 69
    {{0, 0, "QUANTUM ", "PD1225S         ", ""}, 0x10},   // 70
    {{0, 0, "QUANTUM ", "PD210S   SUN0207", ""}, 0x10},   // 71
    {{0, 0, "RODIME  ", "RO3000S         ", ""}, 0x10},   // 72
    {{0, 0, "SEAGATE ", "ST125N          ", ""}, 0x10},   // 73
    {{0, 0, "SEAGATE ", "ST157N          ", ""}, 0x10},   // 74
    {{0, 0, "SEAGATE ", "ST296           ", ""}, 0x10},   // 75
    {{0, 0, "SEAGATE ", "ST296N          ", ""}, 0x10},   // 76
    {{0, 0, "SEAGATE ", "ST11200N SUN1.05", ""}, 0x8},   // 77
    {{0, 0, "SEAGATE ", "ST15150N        ", ""}, 0x8},   // 78
    {{0, 0, "SEAGATE ", "ST19171", ""}, 0x40},   // 79
    {{0, 0, "SEAGATE ", "ST32430N", ""}, 0x80000},   // 80
    {{0, 0, "SEAGATE ", "ST34501FC       ", ""}, 0x40},   // 81
    {{0, 0, "TOSHIBA ", "MK538FB         ", "6027"}, 0x10},   // 82
    {{0, 0, "VMware", "Virtual", "1.0"}, 0x2080},   // 83
    {{0, 0, "Maxtor 4", "D080H4", "DAH0"}, 0x40},   // 84
    {{0, 0, "Maxtor 4", "D040H2", "DAH0"}, 0x40},   // 85
    {{0, 1, "iomega", "jaz 1GB", ""}, 0x40},   // 86
    {{0, 1, "IOMEGA", "ZIP 100", ""}, 0x40},   // 87
    {{0, 1, "IOMEGA", "ZIP 100", "J.03"}, 0x50},   // 88
    {{0, 1, "TEAC", "FC-1", ""}, 0x80},   // 89
    {{0, 1, "INSITE", "I325VM", ""}, 0x2010},   // 90
    {{1, 1, "        ", "                ", "    "}, 0x10},   // 91
    {{1, 1, "EMULEX  ", "MT-02 QIC       ", ""}, 0x10},   // 92
    {{1, 1, "CALIPER ", "CP150           ", ""}, 0x10},   // 93
    {{1, 1, "EXABYTE ", "EXB-8200        ", ""}, 0x10},   // 94
    {{1, 1, "SONY    ", "GY-10C          ", ""}, 0x10},   // 95
    {{1, 1, "SONY    ", "SDT-2000        ", "2.09"}, 0x10},   // 96
    {{1, 1, "SONY    ", "SDT-5000        ", "3."}, 0x6},   // 97
    {{1, 1, "SONY    ", "SDT-5200        ", "3."}, 0x10},   // 98
    {{1, 1, "TANDBERG", " TDC 3600       ", ""}, 0x10},   // 99
    {{1, 1, "ARCHIVE ", "VIPER 150  21247", ""}, 0x10},   // 100
    {{1, 1, "ARCHIVE ", "VIPER 1500 21247", "2.2G"}, 0x10},   // 101
    {{1, 1, "ARCHIVE ", "Python 28454-XXX", ""}, 0x10},   // 102
    {{1, 1, "WANGTEK ", "5099ES SCSI", ""}, 0x10},   // 103
    {{1, 1, "WANGTEK ", "5150ES SCSI", ""}, 0x10},   // 104
    {{1, 1, "WANGTEK ", "SCSI-36", ""}, 0x10},   // 105
    {{1, 1, "WangDAT ", "Model 1300      ", "02.4"}, 0x6},   // 106
    {{1, 1, "WangDAT ", "Model 2600      ", "01.7"}, 0x6},   // 107
    {{1, 1, "WangDAT ", "Model 3200      ", "02.2"}, 0x6},   // 108
    {{1, 1, "TEAC    ", "MT-2ST/N50      ", ""}, 0x10},   // 109
    {{6, 0, "RICOH   ", "IS60            ", "1R08"}, 0x10},   // 110
    {{6, 0, "UMAX    ", "Astra 1200S     ", "V2.9"}, 0x10},   // 111
    {{6, 0, "UMAX    ", "Astra 1220S     ", ""}, 0x10},   // 112
    {{6, 0, "UMAX    ", "UMAX S-6E       ", "V2.0"}, 0x10},   // 113
    {{6, 0, "UMAX    ", "UMAX S-12       ", "V2.1"}, 0x10},   // 114
    {{6, 0, "ULTIMA  ", "A6000C          ", ""}, 0x10},   // 115
    {{3, 0, "SYMBIOS", "", ""}, 0x10},   // 116
    {{3, 0, "LITRONIC", "PCMCIA          ", ""}, 0x10},   // 117
    {{8, 1, "SONY    ", "CDL1100         ", ""}, 0x10},   // 118
    {{13, 0, "SUN     ", "SENA            ", ""}, 0x10},   // 119
};

constinit const scsi_quirk_inquiry_pattern atapi_quirk_patterns[21] = {
    {{5, 1, "ALPS ELECTRIC CO.,LTD. DC544C", "", "SW03D"}, 0x1000},   // 1
    {{5, 1, "BCD-16X 1997-04-25", "", "VER 2.2"}, 0x80},   // 2
    {{5, 1, "BCD-24X 1997-06-27", "", "VER 2.0"}, 0x80},   // 3
    {{5, 1, "CR-2801TE", "", "1.07"}, 0x4000},   // 4
    {{5, 1, "CREATIVECD3630E", "", "AC101"}, 0x4000},   // 5
    {{5, 1, "FX320S", "", "q01"}, 0x4000},   // 6
    {{5, 1, "GCD-R580B", "", "1.00"}, 0x400},   // 7
    {{5, 1, "HITACHI CDR-7730", "", "0008a"}, 0x4000},   // 8
    {{5, 1, "MATSHITA CR-574", "", "1.02"}, 0x800},   // 9
    {{5, 1, "MATSHITA CR-574", "", "1.06"}, 0x800},   // 10
    {{5, 1, "Memorex CRW-2642", "", "1.0g"}, 0x4000},   // 11
    {{5, 1, "NEC                 CD-ROM DRIVE:273", "", "4.21"}, 0x1000},   // 12
    {{5, 1, "SANYO CRD-256P", "", "1.02"}, 0x800},   // 13
    {{5, 1, "SANYO CRD-254P", "", "1.02"}, 0x800},   // 14
    {{5, 1, "SANYO CRD-S54P", "", "1.08"}, 0x800},   // 15
    {{5, 1, "CD-ROM  CDR-S1", "", "1.70"}, 0x800},   // 16
    {{5, 1, "CD-ROM  CDR-N16", "", "1.25"}, 0x800},   // 17
    {{5, 1, "UJDCD8730", "", "1.14"}, 0x2000},   // 18
    {{0, 1, "04DA", "1B00", "0010"}, 0x30000},   // 19
    {{0, 1, "eUSB", "MultiMediaCard", ""}, 0x20000},   // 20
    {{0, 1, "FUJIFILM", "USB-DRIVEUNIT", "1.00"}, 0x24000},   // 21
};
