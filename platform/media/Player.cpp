#include "platform/media/Player.h"

#include <utility>

namespace quillmere::media {

std::unique_ptr<Player> Player::create(AudioOutput& output, const std::string& url) {
  detail::Pipeline pipeline = detail::lendPipeline(output.state_);
  if (!pipeline.playbin) return nullptr;
  g_object_set(pipeline.playbin, "uri", url.c_str(), nullptr);
  return std::unique_ptr<Player>(new Player(output.state_, pipeline, url));
}

Player::Player(std::shared_ptr<detail::OutputState> output, detail::Pipeline pipeline, std::string url)
    : output_(std::move(output)), pipeline_(pipeline), url_(std::move(url)) {}

Player::~Player() { detail::returnPipeline(output_, pipeline_); }

void Player::play() { gst_element_set_state(pipeline_.playbin, GST_STATE_PLAYING); }

}  // namespace quillmere::media
