// The serial flash loader algorithm on a simulated chain: an FPGA whose debug hub carries the loader
// node, the flashes behind it, and what initialisation, identification, release and the name query
// leave on the chain and on the flashes.
#include "sfl_fixture.h"

#include "platform/devdb/devdb_devices.h"


// init has to set four-byte addressing in the flash and in the loader node alike: a flash waiting
// for four address bytes would take the first data byte as address if the loader sent three. end()
// comes before expect_nothing_held because releasing the chain is its work, not init's.
TEST_F(SFL_TEST, InitIdentifiesTheFlashByJedecAndEndReleasesTheChain)
{
    SIM_SFL_NODE* node = install_loader({{"flash", "KRNQ256"}});
    ASSERT_TRUE(algorithm().init(DEFAULT_STATE));
    EXPECT_EQ(text_of(209018), "Device 1 silicon ID is 0x19");
    EXPECT_EQ(1u, node->flash(0)->command_count(0x9F)) << "no silicon ID: the JEDEC read decides";
    EXPECT_TRUE(node->flash(0)->four_byte_mode()) << "a four-byte flash behind a version-3 loader";
    EXPECT_TRUE(node->four_byte_addresses());
    EXPECT_TRUE(algorithm().end());
    expect_nothing_held();
}

// Each case makes init give up for a different reason, and each must post its own message exactly
// once. The first two fail on what the hub offers, the third on waiting for a grant.
TEST_F(SFL_TEST, InitRefusesMissingLoadersOldLoadersForFourByteFlashesAndGrantTimeOuts)
{
    struct CASE
    {
        const char* name;
        std::map<std::string, std::string> options;
        unsigned version;
        // Only 4 makes install_loader add a loader node; with 5 the hub gets a loopback node, so
        // the debug hub is there but holds no loader.
        unsigned node_type;
        unsigned message;
    };
    const CASE cases[] = {
        {"no loader node", {}, 3, 5, 209062},
        {"four-byte flash on version 2", {{"flash", "KRNQ256"}}, 2, 4, 209080},
        {"never granted", {{"never_grant", "1"}}, 3, 4, 209075},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // The algorithm goes before the elements because it was built on m_chain, whose raw
        // pointers lead into m_elements. The reset also makes the next algorithm() call build a
        // new object for the new world instead of reusing the last case's.
        m_sfl.reset();
        m_elements.clear();
        m_posted.clear();
        install_loader(c.options, c.version, c.node_type);
        // Taken after install_loader, so the time measured is that of init alone.
        const unsigned long long started = gen_clock_now_us();
        EXPECT_FALSE(algorithm().init(DEFAULT_STATE));
        EXPECT_EQ(1u, count(c.message));
        // Only the grant case has to wait: init must keep asking for more than 5,000,000
        // microseconds, that is 5 seconds, before it gives up.
        if (c.message == 209075) {
            EXPECT_GT(gen_clock_now_us() - started, 5000000u);
        }
        // end() is called after a failed init too, and must release whatever init had taken before
        // it failed.
        algorithm().end();
        expect_nothing_held();
    }
    // This reads the messages of the last case, as m_posted is cleared at the start of each one.
    // "never granted" must therefore stay last in the table.
    EXPECT_EQ(text_of(209075), "Serial Flash Loader Active Serial Memory Interface on device 1 is not granted .");
}

TEST_F(SFL_TEST, ThreeChipSelectsWithOneFlashCountOneFlashAndTakeNoImageBelow256Megabits)
{
    // The flash is identified and counted and chip select 0 left selected; a loader with more than
    // one chip select takes images of 256 Mbit and more only, whatever their cascade count.
    SIM_SFL_NODE* node = install_loader({{"flash", "KRNS16"}, {"chip_selects", "3"}, {"flashes", "1"}});
    // install_loader describes a 256-Mbit image. Device and bit count are both changed to 16 Mbit,
    // here 16 << 20 = 16,777,216 bits, so that the image fits the KRNS16 and the size comparison
    // cannot be the reason for the refusal.
    m_elements.back()->children()[0].sec_device = ZOZ_EZIICE_INDEX::lookup_device("ksc16");
    m_elements.back()->children()[0].bitstream_bits = 16ull << 20;
    EXPECT_FALSE(algorithm().init(DEFAULT_STATE));
    EXPECT_EQ(1u, algorithm().flash_count(0));
    EXPECT_EQ(0, node->selected_chip_select());
    // The silicon ID is posted although init fails, since the refusal comes after the flash has
    // been read.
    EXPECT_EQ(text_of(209018), "Device 1 silicon ID is 0x14");
    EXPECT_EQ(1u, count(209025));
    // Expected and found are both one 16-Mbit flash: the counts agree, and the limit of 256 Mbit
    // alone refuses the image.
    EXPECT_EQ(text_of(16281), "Device at index 1 only supports 256 Mb and larger serial flash devices. Expected "
                              "serial flash of 1 16 Mb, but found serial flash devices of 1 16 Mb. Ensure that the "
                              "flash setup for the programming file and the hardware is identical.");
    algorithm().end();
}

// The query runs without init before it or end() after it, so it has to take the chain and give it
// back by itself. The result joins the flash name and the number of flashes with an asterisk.
TEST_F(SFL_TEST, NameQueryGivesTheFlashNameAndCountAndLeavesTheChainFree)
{
    install_loader({{"flash", "KRNQ256"}, {"chip_selects", "2"}, {"flashes", "2"}});
    // flash_id starts at a value no flash here returns, so a query that never wrote it would fail
    // the comparison below.
    unsigned silicon_id = 7, flash_id = 7;
    EXPECT_EQ("KRNQ256*2", algorithm().read_flash_device_name(0, &silicon_id, &flash_id));
    // The top byte, 0x19, is the value that init reports as the silicon ID of the same flash.
    EXPECT_EQ(0x19BC20u, flash_id);
    EXPECT_TRUE(m_posted.empty()) << "a name query posts nothing";
    expect_nothing_held();
}

// Detection takes the loader's design from the file, as every run of the loader does: the element
// names one (the run never reads it).
TEST_F(SFL_TEST, DetectionOnlyEngageStoresTheSizeCodeAndProgramsNothing)
{
    SIM_SFL_NODE* node = install_loader({{"flash", "KRNQ256"}}, 3, 4, true);
    m_elements.back()->set_path(FIO_PATH(m_dir.file("design.pof")));
    cfg_set_user_ini_int_value(97, 0x400);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    // The setting held 0x400 before the run, so the code stored for this flash adds 0x1800 and
    // leaves the 0x400 in place: 0x400 | 0x1800 = 0x1C00.
    EXPECT_EQ(0x1C00, cfg_get_user_ini_int_value(97, 0));
    EXPECT_EQ(0u, node->flash(0)->command_count(0x02)) << "nothing programmed";
    EXPECT_EQ(1u, node->flash(0)->command_count(0x9F)) << "the loader behind the dummy TAP was asked";
    expect_chain_free();
    expect_clean_success();
}

TEST_F(SFL_TEST, DetectionOnlyFailsForAFlashWithoutASizeCodeAndKeepsTheSetting)
{
    SIM_SFL_NODE* node = install_loader({{"flash", "KRNS16"}});
    m_elements.back()->set_path(FIO_PATH(m_dir.file("design.pof")));
    // Programming and verifying are both asked for, so the zero count of page programs below shows
    // that detection overrides the operations, not that there were none to do.
    m_elements.back()->children()[0].operation_mask = PGM_OP_PROGRAM | PGM_OP_VERIFY;
    // The extra 0x1000 stands for an earlier result. A failed run that cleared the old code or
    // wrote a new one would no longer leave 0x1400.
    cfg_set_user_ini_int_value(97, 0x400 | 0x1000);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(0x1400, cfg_get_user_ini_int_value(97, 0)) << "the setting keeps what it held";
    EXPECT_EQ(m_recorder.errors(), "Flash size detection does not support the flash device KRNS16 attached to device 1\n"
                                   "Operation failed\n");
    EXPECT_EQ(0u, count(209011));
    EXPECT_EQ(0u, node->flash(0)->command_count(0x02)) << "nothing programmed";
    expect_nothing_held();
}

// The settings file is the detection's only result: a run that cannot write it fails, saying why.
TEST_F(SFL_TEST, DetectionOnlyFailsWhenTheSettingsFileCannotBeWritten)
{
    install_loader({{"flash", "KRNQ256"}}, 3, 4, true);
    m_elements.back()->set_path(FIO_PATH(m_dir.file("design.pof")));
    // A plain file takes the place of the settings folder, so opening pgm_settings.ini below it
    // fails with "Not a directory". Unlike a folder without write permission, this also fails for
    // a privileged user.
    const std::string folder = m_settings.file("a_file");
    ASSERT_TRUE(pgmtest_write_bytes(folder, {'#', '\n'}));
    // This replaces the folder chosen in SetUp, which sets it anew for each test.
    cfg_set_settings_folder(folder);
    cfg_set_user_ini_int_value(97, 0x400);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(m_recorder.errors(), "Can't write file " + folder + "/pgm_settings.ini: Not a directory\n"
                                   "Operation failed\n");
    EXPECT_EQ(0u, count(209011));
}

TEST_F(SFL_TEST, LoaderBehindADummyTapIsFoundByItsHubIndex)
{
    SIM_SFL_NODE* node = install_loader({{"flash", "KRNS16"}}, 1, 4, true);
    m_elements.back()->children()[0].sec_device = ZOZ_EZIICE_INDEX::lookup_device("ksc16");
    m_elements.back()->children()[0].bitstream_bits = 16ull << 20;
    // m_chain holds the loader element only. The view adds an element for the dummy TAP in front,
    // so positions in it match the devices really on the chain, and the algorithm is built on the
    // view instead of through algorithm().
    std::vector<PGM_CHAIN_ELEMENT*>* view =
        PGME_PROGRAMMER::get_device_chain_with_dummy_jtag_bit("SFL Rudu Engine", &m_chain, m_programmer->get_chain_id());
    ASSERT_EQ(2u, view->size());
    {
        // The inner block destroys the algorithm before the view it works on is deleted.
        PGME_SFL_ALGORITHM sfl(m_programmer.get(), view, m_programmer->get_chain_id(), unsigned(m_cable_id));
        const bool initialised = sfl.init(DEFAULT_STATE);
            ASSERT_TRUE(initialised);
        EXPECT_EQ(text_of(19844), "Device 1 is a dummy bit in JTAG chain.");
        // Messages count positions in the view, from 1, so the loader at index 1 is device 2.
        EXPECT_EQ(text_of(209018), "Device 2 silicon ID is 0x14");
        EXPECT_EQ(1u, node->flash(0)->command_count(0xAB));
        sfl.end();
    }
    PGME_PROGRAMMER::delete_device_chain_with_dummy_jtag_bit(view);
    expect_chain_free();
}

// The programmer's own name query comes first and engage follows on the same chain. A lock or a
// mode left behind by the query would show up in the second run.
TEST_F(SFL_TEST, ProgrammerNameQueryThenEngageFindsTheChainFree)
{
    SIM_SFL_NODE* node = install_loader({{"flash", "KRNQ256"}});
    EXPECT_EQ("QSPI256MB", m_programmer->get_jic_device_name_from_id(m_chain, 0));
    EXPECT_FALSE(node->flash(0)->four_byte_mode()) << "a name query changes nothing on the flash";
    expect_nothing_held();
    m_elements.back()->set_path(FIO_PATH(m_dir.file("design.pof")));
    cfg_set_user_ini_int_value(97, 0x400);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(0x1C00, cfg_get_user_ini_int_value(97, 0));
}

TEST_F(SFL_TEST, InstructionScanRefusedForALostLockRelocksAndGoesOn)
{
    // A clean run counts the instruction scans of init; its last one (closing the command gate) relocks.
    SIM_SFL_NODE* node = install_loader({{"flash", "KRNQ256"}});
    m_world->set_call_log(true);
    ASSERT_TRUE(algorithm().init(DEFAULT_STATE));
    // rfind with position 0 matches only lines that begin with the call's name. Logging starts
    // after install_loader, so the scans counted are those of init.
    const std::size_t scans_of_init = std::count_if(m_world->call_log().begin(), m_world->call_log().end(),
                                                    [](const std::string& line) { return line.rfind("hwl_access_ir", 0) == 0; });
    algorithm().end();
    m_sfl.reset();

    m_elements.clear();
    node = install_loader({{"flash", "KRNQ256"}});
    // The error is aimed at the scan whose number is the clean run's total, which is init's last.
    // That holds only while both runs use the same flash and loader, so the two install_loader
    // calls must stay alike.
    m_world->inject_error("hwl_access_ir", unsigned(scans_of_init), HWL_ERR_NOT_LOCKED);
    EXPECT_TRUE(algorithm().init(DEFAULT_STATE));
    EXPECT_TRUE(node->flash(0)->four_byte_mode()) << "the scan was repeated after relocking";
    algorithm().end();
    expect_nothing_held();
}

TEST_F(SFL_TEST, MicronConfigurationRegisterKeepsTheDetectedBitsItDoesNotSet)
{
    // Mode word 3 (neither 7 nor 13): only bits 9..12 are checked; a register reading 0xFFFF gets
    // 0xEE0F with the detected bits 4..8, so 0xEFFF, its high byte first on the wire.
    SIM_SFL_NODE* node = install_loader({{"flash", "KRNQ256"}});
    m_elements.back()->set_asc_mode_info(3);
    ASSERT_TRUE(algorithm().init(DEFAULT_STATE));
    // 0xEE0F | 0x01F0 = 0xEFFF goes out as 0xEF, then 0xFF. The flash takes the first byte as the
    // low one, so its register reads 0xFFEF.
    EXPECT_EQ(0xFFEF, node->flash(0)->nv_config());
    EXPECT_EQ(1u, node->flash(0)->command_count(0xB1));
    algorithm().end();
}

// Fitting into the flash is not the rule: a 128-Mbit file is refused on a 256-Mbit flash, while a
// 16-Mbit file is accepted on the half-size one. Each refusal posts 209025 once, and an accepted
// file posts none.
TEST_F(SFL_TEST, FileSizeRulesDecideIdentification)
{
    struct CASE
    {
        const char* name;
        const char* flash;
        const char* device;
        // Set apart from the device, so that the last case can keep the right device with a wrong
        // count: 16,777,212 bits are 2,097,151.5 bytes.
        std::uint64_t bits;
        bool accepted;
    };
    const CASE cases[] = {
        {"same size", "KRNS16", "ksc16", 16ull << 20, true},
        {"file larger than the flash", "KRNS16", "ksc64", 64ull << 20, false},
        {"16-Mbit file on a half-size flash", "KRNS16_HALF", "ksc16", 16ull << 20, true},
        {"128-Mbit file on a 256-Mbit flash", "KRNQ256", "ksc128", 128ull << 20, false},
        {"bit count not whole bytes", "KRNS16", "ksc16", (16ull << 20) - 4, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        m_sfl.reset();
        m_elements.clear();
        install_loader({{"flash", c.flash}});
        m_elements.back()->children()[0].sec_device = ZOZ_EZIICE_INDEX::lookup_device(c.device);
        m_elements.back()->children()[0].bitstream_bits = c.bits;
        m_posted.clear();
        EXPECT_EQ(c.accepted, algorithm().init(DEFAULT_STATE));
        EXPECT_EQ(c.accepted ? 0u : 1u, count(209025));
        algorithm().end();
    }
}

// Version 0 selects the legacy path. This flash answers the silicon ID command 0xAB, so no JEDEC
// read may follow.
TEST_F(SFL_TEST, LegacyLoaderIdentifiesThroughItsCommandWindow)
{
    SIM_SFL_NODE* node = install_loader({{"flash", "KRNS16"}}, 0);
    m_elements.back()->children()[0].sec_device = ZOZ_EZIICE_INDEX::lookup_device("ksc16");
    m_elements.back()->children()[0].bitstream_bits = 16ull << 20;
    ASSERT_TRUE(algorithm().init(DEFAULT_STATE));
    EXPECT_EQ(text_of(209018), "Device 1 silicon ID is 0x14");
    EXPECT_EQ(1u, node->flash(0)->command_count(0xAB));
    EXPECT_EQ(0u, node->flash(0)->command_count(0x9F)) << "the silicon ID decided";
    EXPECT_TRUE(algorithm().end());
    expect_nothing_held();
}

// This flash gives no silicon ID, so the JEDEC read is needed even on the legacy path. It
// succeeds, and init then refuses because the flash needs four-byte addresses.
TEST_F(SFL_TEST, LegacyLoaderFallsBackToJedecAndRefusesAFourByteFlash)
{
    SIM_SFL_NODE* node = install_loader({{"flash", "KRNQ256"}}, 0);
    EXPECT_FALSE(algorithm().init(DEFAULT_STATE));
    EXPECT_EQ(1u, node->flash(0)->command_count(0x9F));
    EXPECT_EQ(text_of(209080), "Can't perform operation on KRNS256 with current SFL IP version for device 1");
    algorithm().end();
    expect_nothing_held();
}

TEST_F(SFL_TEST, FlashLeftInQuadOrDualProtocolIsRecoveredAndIdentified)
{
    // A flash left at four or two lines does not understand a single-line ID read. init has to
    // bring it back to one line and read again, and only the outcome of the whole attempt is
    // posted.
    for (const char* protocol : {"4", "2"}) {
        SCOPED_TRACE(protocol);
        m_sfl.reset();
        m_elements.clear();
        m_posted.clear();
        SIM_SFL_NODE* node = install_loader({{"flash", "KRNQ256"}, {"multi_io", "1"}, {"protocol", protocol}});
        ASSERT_TRUE(algorithm().init(DEFAULT_STATE));
        EXPECT_EQ(1u, node->flash(0)->protocol_width()) << "back to single-line commands";
        EXPECT_EQ(0u, count(209025)) << "the first, failed read is not reported";
        EXPECT_EQ(text_of(209018), "Device 1 silicon ID is 0x19");
        algorithm().end();
    }
}

// Recovery tries more than one line count, yet the failure must be posted once, not once for each
// attempt.
TEST_F(SFL_TEST, FlashThatNoProtocolReachesIsReportedOnce)
{
    SIM_SFL_NODE* node = install_loader({{"flash", "KRNQ256"}, {"multi_io", "1"}, {"protocol", "4"}});
    node->flash(0)->set_protocol_width(3);  // answers no line count the loader tries
    EXPECT_FALSE(algorithm().init(DEFAULT_STATE));
    EXPECT_EQ(1u, count(209025));
    algorithm().end();
    expect_nothing_held();
}

TEST_F(SFL_TEST, SpansionConfigurationRegisterIsSetForQuadConfiguration)
{
    SIM_SFL_NODE* node = install_loader({{"flash", "S25FL256S"}});
    ASSERT_TRUE(algorithm().init(DEFAULT_STATE));
    EXPECT_EQ(0x82, node->flash(0)->config_register());
    // The mask picks status bits 2 to 4, which must be clear after init; the other status bits are
    // left open.
    EXPECT_EQ(0x00, node->flash(0)->status() & 0x1C);
    algorithm().end();
}

TEST_F(SFL_TEST, CascadedCountOfTheImageMustMatchTheFlashesFound)
{
    struct CASE
    {
        const char* name;
        unsigned chip_selects;
        unsigned flashes;
        unsigned cascaded;
        bool accepted;
        // Zero means that no message is checked for the case.
        unsigned message;
    };
    const CASE cases[] = {
        {"two flashes for a two-flash image", 2, 2, 2, true, 0},
        {"one flash for a two-flash image", 2, 1, 2, false, 16281},
        {"single chip select, two-flash image", 1, 1, 2, false, 16284},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        m_sfl.reset();
        m_elements.clear();
        m_posted.clear();
        install_loader({{"flash", "KRNQ256"},
                        {"chip_selects", std::to_string(c.chip_selects)},
                        {"flashes", std::to_string(c.flashes)}});
        m_elements.back()->children()[0].sec_device = sfl_test::cascade_device();
        // Two flashes of 256 Mbit each: the bit count covers the whole cascade, and the count of
        // two is set separately on the element.
        m_elements.back()->children()[0].bitstream_bits = 512ull << 20;
        m_elements.back()->set_asc_cascaded_count(c.cascaded);
        EXPECT_EQ(c.accepted, algorithm().init(DEFAULT_STATE));
        if (c.message != 0) {
            EXPECT_EQ(1u, count(c.message));
        }
        if (c.message == 16281) {
            EXPECT_EQ(text_of(16281), "Device at index 1 only supports 256 Mb and larger serial flash devices. Expected "
                                      "serial flash of 2 256 Mb, but found serial flash devices of 1 256 Mb. Ensure "
                                      "that the flash setup for the programming file and the hardware is identical.");
        }
        algorithm().end();
    }
}

TEST_F(SFL_TEST, UnknownDeviceInTheChainStopsInitBeforeTheHub)
{
    SIM_SFL_NODE* node = install_loader({{"flash", "KRNQ256"}});
    DEV_PART_RECORD row{};
    row.name = "UNKNOWN_DEVICE_1";
    row.family_type = 78;
    row.ir_length = 10;
    // The part, the element and the chain entry refer to one another by pointer, so the part is
    // declared first and is destroyed last.
    const ZOZ_EZIICE unknown(row);
    PGM_CHAIN_ELEMENT element(&unknown);
    m_chain.insert(m_chain.begin(), &element);
    EXPECT_FALSE(algorithm().init(DEFAULT_STATE));
    EXPECT_EQ(text_of(209076),
              "Operation on ASP configuration devices fails because the JTAG chain contains unknown device.");
    // The loader behind the unknown device is sound, so zero requests prove that init checked the
    // chain before it turned to the hub.
    EXPECT_EQ(0u, node->access_requests());
    algorithm().end();
    // The element is a local of this test, while m_sfl would live on until TearDown. The algorithm
    // is dropped here, while its chain is still valid.
    m_sfl.reset();
}
